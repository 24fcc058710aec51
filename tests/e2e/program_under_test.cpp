#include "tests/e2e/program_under_test.h"

#include "platform/process_spawn.h"
#include "tests/app/gui/x11_window.h"
#include "tests/app/process_helpers.h"
#include "tests/support/shell.h"
#include "tests/support/test_program.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

const char* const debug_marker = "vrpjualvimdb_hdpxp_{0S0G6T42-7K3H-8P5F-M5T2-7U1N5R5U6L61}.ish";

// The first visible window whose name matches the pattern, or 0.
unsigned long find_window(const std::string& pattern) { return qv_test::find_window(pattern, 0); }

std::string window_name(unsigned long window) {
    std::string name = qv_test::run_program({"xdotool", "getwindowname", std::to_string(window)}, 10000).output;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// Types the keys into `window` as a user would, each only while the window
// holds the focus (qv_test::press_keys_in), giving it the focus again should
// it have lost it. False when the window went or would not take the focus:
// the keys not yet sent stay unsent, never reaching another window.
bool send_keys(unsigned long window, const std::vector<std::string>& keys) {
    std::size_t sent = 0;
    for (int attempt = 0; attempt < 5 && sent < keys.size(); ++attempt) {
        if (!qv_test::focus_window(window, 10000)) return false;
        sent += qv_test::press_keys_in(window, std::vector<std::string>(keys.begin() + sent, keys.end()));
    }
    return sent == keys.size();
}

// Waits until the keys sent to the dialog have been taken (the toolkit
// answers a ping only after the events queued before it) or the dialog
// (found by its name pattern) is gone.
void wait_keys_taken(unsigned long dialog, const std::string& pattern) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (qv_test::ping_window(dialog, 1000) >= 0 || find_window(pattern) != dialog) return;
    }
}

}  // namespace

std::string ProgramUnderTest::default_save_folder() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Downloads";
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ProgramUnderTest::ProgramUnderTest(const std::string& folder, const std::string& torrent, const std::string& title)
    : folder_(folder), program_(folder + "/QuillmarVuru"), title_(title) {
    fs::create_directories(folder_ + "/package");
    fs::copy_file(torrent, folder_ + "/package/a.torrent", fs::copy_options::overwrite_existing);
    qv_test::write_bytes(folder_ + "/package/defines.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<defines><torrent_file>a.torrent</torrent_file>"
                         "<title>" + title + "</title><title_URL>http://127.0.0.1:1/title</title_URL>"
                         "<center_web_url>http://127.0.0.1:1/center</center_web_url></defines>\n");
    qv_test::write_bytes(folder_ + "/" + debug_marker, "");
    const qv_test::run_result_t attached = qv_test::run_program(
        {QV_ATTACH_PACKAGE, "--exe", QV_PROGRAM, "--package", folder_ + "/package", "--out", program_});
    if (attached.status != 0) error_ = "attach_package failed: " + attached.output;
}

ProgramUnderTest::~ProgramUnderTest() {
    if (pid_ > 0) kill_hard();
}

bool ProgramUnderTest::start(int timeout_ms) {
    log_mark_ = log().size();
    window_ = 0;
    started_at_ = 0;
    std::vector<std::string> argv = {program_};
    if (!environment_.empty()) {
        argv = {"env"};
        argv.insert(argv.end(), environment_.begin(), environment_.end());
        argv.push_back(program_);
    }
    if (open_file_limit_ != 0) {
        const std::string limit = std::to_string(open_file_limit_);
        argv.insert(argv.begin(), {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
    }
    pid_ = qv_test::spawn_test_program(argv);
    if (pid_ <= 0) {
        error_ = "the program did not start";
        return false;
    }
    const std::int64_t deadline = steady_ms() + timeout_ms;
    while (steady_ms() < deadline) {
        window_ = find_window("^[0-9.]+% - " + title_ + " QuillmarVuru$");
        if (window_ != 0) break;
        sleep_ms(100);
    }
    if (window_ == 0) {
        error_ = "no window showing the opened torrent";
        return false;
    }
    // The torrent is open once the log says so; the keys reach the
    // enabled controls only then.
    while (steady_ms() < deadline && log().find(" Open the torrent file successfully.", log_mark_) == std::string::npos)
        sleep_ms(50);
    return true;
}

double ProgramUnderTest::title_progress() const {
    if (window_ == 0) return -1;
    const std::string name = window_name(window_);
    const std::size_t percent = name.find("% - ");
    if (percent == std::string::npos) return -1;
    try {
        return std::stod(name.substr(0, percent));
    } catch (...) {
        return -1;
    }
}

long ProgramUnderTest::ping_ms(int timeout_ms) const {
    return window_ == 0 ? -1 : qv_test::ping_window(window_, timeout_ms);
}

bool ProgramUnderTest::press_download_now(const std::string& folder, int timeout_ms) {
    if (window_ == 0) return false;
    std::vector<std::string> keys;
    if (!folder.empty()) {
        keys = {"shift+Tab", "shift+Tab", "shift+Tab", "ctrl+a", "BackSpace"};
        const std::vector<std::string> typed = qv_test::keys_typing(folder);
        keys.insert(keys.end(), typed.begin(), typed.end());
        keys.insert(keys.end(), {"Tab", "Tab", "Tab"});
    }
    keys.push_back("space");
    // Only a start after this press counts: a second press in one run (once
    // a fault stopped the task) would otherwise find the first start's line
    // and report a press the still disabled button never took.
    const std::size_t press_mark = log().size();
    if (!send_keys(window_, keys)) {
        error_ = "the window would not take the keys for Download Now!";
        return false;
    }
    const std::int64_t deadline = steady_ms() + timeout_ms;
    bool warning_answered = false;
    while (steady_ms() < deadline) {
        if (log().find(" The task start.", press_mark) != std::string::npos) {
            started_at_ = steady_ms();
            return true;
        }
        // A download larger than the free space is warned of first; a test
        // that fills the disk on purpose goes on, as a user may.
        if (!warning_answered && log().find(" Not enough free space for the download.", press_mark) != std::string::npos) {
            if (const unsigned long box = find_window("^QuillmarVuru$"); box != 0)
                warning_answered = send_keys(box, {"alt+y"});
        }
        sleep_ms(20);
    }
    error_ = "Download Now! did not start the task";
    return false;
}

bool ProgramUnderTest::press_keys(const std::vector<std::string>& keys) {
    if (window_ != 0 && send_keys(window_, keys)) return true;
    error_ = "the window would not take the keys";
    return false;
}

bool ProgramUnderTest::click_from_bottom_right(int left, int up) {
    if (window_ == 0) return false;
    const std::string id = std::to_string(window_);
    const std::string shell = qv_test::run_program({"xdotool", "getwindowgeometry", "--shell", id}, 10000).output;
    const std::size_t width = shell.find("WIDTH="), height = shell.find("HEIGHT=");
    if (width == std::string::npos || height == std::string::npos) {
        error_ = "the window's size could not be read";
        return false;
    }
    const int x = std::atoi(shell.c_str() + width + 6) - left, y = std::atoi(shell.c_str() + height + 7) - up;
    if (qv_test::run_program({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click",
                              "1"},
                             10000)
            .status != 0) {
        error_ = "the click did not reach the window";
        return false;
    }
    return true;
}

bool ProgramUnderTest::wait_progress(double percent, int timeout_ms) const {
    const std::int64_t deadline = steady_ms() + timeout_ms;
    while (steady_ms() < deadline) {
        if (title_progress() >= percent) return true;
        sleep_ms(50);
    }
    return false;
}

int ProgramUnderTest::close_keeping_data(int timeout_ms) {
    if (pid_ <= 0) return -1;
    qv_test::close_window(window_);
    const std::int64_t deadline = steady_ms() + timeout_ms;
    // The exit reminder opens over an unfinished download; its first
    // choice keeps the data, and OK (a Tab on) confirms it. The keys go
    // again only when the reminder, having taken them, is still open.
    while (steady_ms() < deadline) {
        if (int code = 0; reaped(code)) return code;
        sleep_ms(100);
        if (const unsigned long reminder = find_window("^Exit Dialog$"); reminder != 0) {
            if (send_keys(reminder, {"Tab", "space"})) wait_keys_taken(reminder, "^Exit Dialog$");
        }
    }
    // For the failure's reader: the windows still open.
    error_ = "the program did not end; windows:";
    const qv_test::run_result_t windows =
        qv_test::run_program({"xdotool", "search", "--onlyvisible", "--name", "."}, 10000);
    std::istringstream ids(windows.output);
    for (unsigned long id; ids >> id;) error_ += " \"" + window_name(id) + "\"";
    return -1;
}

bool ProgramUnderTest::open_exit_reminder(int timeout_ms) {
    if (pid_ <= 0) return false;
    qv_test::close_window(window_);
    const std::int64_t deadline = steady_ms() + timeout_ms;
    while (steady_ms() < deadline) {
        if (find_window("^Exit Dialog$") != 0) return true;
        sleep_ms(100);
    }
    error_ = "no exit reminder";
    return false;
}

int ProgramUnderTest::answer_exit_reminder(bool keep_data, int timeout_ms) {
    const unsigned long reminder = find_window("^Exit Dialog$");
    if (reminder == 0) {
        error_ = "no exit reminder to answer";
        return -1;
    }
    // The first choice (keep) has the focus; Down moves to the second
    // (clear); Tab reaches OK.
    const bool sent = keep_data ? send_keys(reminder, {"Tab", "space"}) : send_keys(reminder, {"Down", "Tab", "space"});
    if (!sent) {
        error_ = "the exit reminder would not take the keys";
        return -1;
    }
    return wait_exit(timeout_ms);
}

bool ProgramUnderTest::reaped(int& code) {
    // Polled without platform::wait_process, whose time-out hands the
    // process to a reaper of its own.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int ProgramUnderTest::wait_exit(int timeout_ms) {
    const std::int64_t deadline = steady_ms() + timeout_ms;
    while (steady_ms() < deadline) {
        if (int code = 0; reaped(code)) return code;
        sleep_ms(100);
    }
    error_ = "the program did not end";
    return -1;
}

bool ProgramUnderTest::confirm_message_box(int timeout_ms) {
    const std::int64_t deadline = steady_ms() + timeout_ms;
    while (steady_ms() < deadline) {
        if (const unsigned long box = find_window("^QuillmarVuru$"); box != 0 && send_keys(box, {"Return"})) {
            // Gone once confirmed.
            wait_keys_taken(box, "^QuillmarVuru$");
            for (int i = 0; i < 50 && find_window("^QuillmarVuru$") != 0; ++i) sleep_ms(100);
            return find_window("^QuillmarVuru$") == 0;
        }
        sleep_ms(100);
    }
    error_ = "no message box";
    return false;
}

void ProgramUnderTest::end_by_signal(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int code = 0;
    // A report that takes too long ends as a power loss would.
    if (platform::wait_process(pid_, 20000, code) == platform::wait_result_enum::timed_out) ::kill(pid_, SIGKILL);
    pid_ = -1;
}

std::uint16_t ProgramUnderTest::listen_port() const {
    const std::string text = log();
    const std::string key = " Start to listen port ";
    const std::size_t at = text.rfind(key);
    if (at == std::string::npos || at < log_mark_) return 0;
    return static_cast<std::uint16_t>(std::stoul(text.substr(at + key.size())));
}

std::string ProgramUnderTest::log() const { return qv_test::read_bytes(folder_ + "/QuillmarVuru.log"); }

std::int64_t ProgramUnderTest::longest_tick_us(std::size_t from) const {
    const std::string text = log();
    const std::string marker = "longest core tick so far: ";
    std::int64_t longest = 0;
    for (std::size_t at = text.find(marker, from); at != std::string::npos; at = text.find(marker, at + 1)) {
        longest = std::max<std::int64_t>(longest, std::atoll(text.c_str() + at + marker.size()));
    }
    return longest;
}

namespace {

// Milliseconds since midnight of a log line's time ("YYYY.MM.DD HH:MM:SS.mmm
// ..."), -1 when the line does not start with one.
std::int64_t log_line_ms(const std::string& text, std::size_t line_start) {
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (line_start + 23 > text.size() ||
        std::sscanf(text.c_str() + line_start + 11, "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds, &millis) != 4)
        return -1;
    return ((hours * 60 + minutes) * 60 + seconds) * 1000LL + millis;
}

}  // namespace

std::int64_t ProgramUnderTest::log_ms_between(const std::string& first, const std::string& then,
                                              std::size_t from) const {
    const std::string text = log();
    const std::size_t at_first = text.find(first, from);
    if (at_first == std::string::npos) return -1;
    const std::size_t at_then = text.find(then, at_first + first.size());
    if (at_then == std::string::npos) return -1;
    const auto line_of = [&](std::size_t at) {
        const std::size_t end = text.rfind('\n', at);
        return end == std::string::npos ? 0 : end + 1;
    };
    const std::int64_t start_ms = log_line_ms(text, line_of(at_first));
    const std::int64_t end_ms = log_line_ms(text, line_of(at_then));
    if (start_ms < 0 || end_ms < 0) return -1;
    // A run past midnight.
    return end_ms >= start_ms ? end_ms - start_ms : end_ms + 86400000 - start_ms;
}

std::int64_t ProgramUnderTest::ms_since_start() const { return started_at_ == 0 ? -1 : steady_ms() - started_at_; }

}  // namespace qv_e2e
