#pragma once
// The real program as a user meets it in the end-to-end tests: a copy with a
// download package attached by tools/attach_package (and the debug marker, so
// that it writes its log), started under the test's display with the test's
// HOME, driven through its window: Download Now! is pressed from the keyboard
// (each key typed only into the window it is meant for, while that window
// holds the focus), progress is read from the window title (xdotool), the
// window is closed through the close box and the exit reminder answered.
// Owned by one test.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qv_e2e {

class ProgramUnderTest {
public:
    // Makes `folder`/QuillmarVuru carrying a package of `torrent` titled
    // `title`; empty error() when that worked.
    ProgramUnderTest(const std::string& folder, const std::string& torrent, const std::string& title);
    // Kills a program still running.
    ~ProgramUnderTest();
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

    const std::string& error() const { return error_; }
    // Variables ("NAME=value") the program starts with beyond the test's
    // own, such as another HOME for a second copy.
    void set_environment(const std::vector<std::string>& assignments) { environment_ = assignments; }
    // Later starts run the program with at most this many open files (soft
    // and hard limit, set with prlimit); 0: the test's own limits.
    void set_open_file_limit(unsigned limit) { open_file_limit_ = limit; }
    // The longest core tick the debug log reported since the log position
    // `from` (microseconds), 0 when it reported none.
    std::int64_t longest_tick_us(std::size_t from = 0) const;
    // The folder the program offers for a new download: the user's download
    // folder, $HOME/Downloads without a user-dirs.dirs.
    static std::string default_save_folder();

    // The running program's process id, or -1.
    pid_t pid() const { return pid_; }
    // Starts the program and waits until its window shows the opened
    // torrent ("<progress>% - <title> QuillmarVuru"); false (and error())
    // when it did not within the time.
    bool start(int timeout_ms = 60000);
    // The progress in the title in per cent, or -1 without a window.
    double title_progress() const;
    // Milliseconds the window took to answer the window manager's ping
    // (qv_test::ping_window), -1 without a window or an answer in time.
    long ping_ms(int timeout_ms = 5000) const;
    // Presses Download Now! from the keyboard (the window opens with it
    // focused) and waits for the log's "The task start."; false on failure.
    // With a folder, it is typed into the folder field first (three stops
    // back: the full-version link, the browse button, the folder). The wait
    // is long: before the start, the folder and the files are looked at off
    // the window's thread, which for 15,000 files on a loaded machine took
    // more than 10 s; a test that expects no start passes a short one.
    bool press_download_now(const std::string& folder = {}, int timeout_ms = 60000);
    // Types keys ("Tab", "space", ...) into the window, as a user moving
    // through its controls would; false when it would not take them.
    bool press_keys(const std::vector<std::string>& keys);
    // Clicks the window `left` pixels left of its right edge and `up` pixels
    // above its bottom edge, as a user's mouse does; false without a window
    // or its size.
    bool click_from_bottom_right(int left, int up);
    // Waits until the title shows at least `percent`; false when time ran out.
    bool wait_progress(double percent, int timeout_ms) const;
    // Closes the window through its close box; when the exit reminder
    // appears its preselected answer (keep the data) is confirmed. Waits
    // for the exit; its status or -1.
    int close_keeping_data(int timeout_ms = 60000);
    // Closes the window through its close box and waits for the exit
    // reminder (the download is unfinished), leaving it open; false when
    // it did not appear.
    bool open_exit_reminder(int timeout_ms = 20000);
    // Answers the open exit reminder: keep the data (its preselected
    // choice) or clear it, then OK. Waits for the exit; its status or -1.
    int answer_exit_reminder(bool keep_data, int timeout_ms = 60000);
    // Waits for the program's message box (titled "QuillmarVuru") and
    // confirms it; false when none appeared within the time.
    bool confirm_message_box(int timeout_ms);
    // SIGKILL, as a power loss would end it.
    void kill_hard() { end_by_signal(9); }
    // Sends the signal (a crash's SIGSEGV or SIGABRT: the crash reporter
    // writes its report and ends the program) and waits for the end.
    void end_by_signal(int signal);
    // The program's listening port from its log, 0 while not known.
    std::uint16_t listen_port() const;
    std::string log() const;
    // Milliseconds between the log's first line holding `first` and its
    // first line holding `then` after it, both from log byte `from` on, as
    // the log's own times tell; -1 when either line is missing.
    std::int64_t log_ms_between(const std::string& first, const std::string& then, std::size_t from = 0) const;
    // Milliseconds since press_download_now() saw the task start.
    std::int64_t ms_since_start() const;
    // The steady clock (milliseconds) when the task started; 0 before.
    std::int64_t started_at_ms() const { return started_at_; }

private:
    std::string folder_;
    std::string program_;
    std::string title_;
    std::string error_;
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
    unsigned open_file_limit_ = 0;  // 0: the test's own
    // Read by a watch of the title on a thread of its own (CompleteWatch).
    std::atomic<unsigned long> window_{0};
    // Waits for the exit after the window was closed; its status or -1.
    int wait_exit(int timeout_ms);
    // The program ended: its status in code (signals as 128 + number).
    bool reaped(int& code);

    std::int64_t started_at_ = 0;
    std::size_t log_mark_ = 0;  // log bytes before the current run
};

// Steady-clock milliseconds.
std::int64_t steady_ms();
// Sleeps the calling thread.
void sleep_ms(int ms);

}  // namespace qv_e2e
