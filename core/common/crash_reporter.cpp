/*
 * Turns an escaping exception or a fatal signal into a UTF-16LE text report and then starts a
 * separate report program. install_crash_reporter gathers paths, names and the UTC offset into
 * g_settings ahead of time, since looking them up allocates or takes locks, and then hooks the two
 * entry points in. Each entry point builds a crash_exception_t and calls write_crash_report, which
 * admits one thread, freezes the crash texts and streams the body through report_writer_t's static
 * buffer. A result of 1 ends the process with crash_exit_code; 0 restores the default signal
 * actions and lets the crash take its ordinary course.
 */
#include "core/common/crash_reporter.h"

#include "core/common/crash_guard.h"
#include "core/common/fatal_error.h"
#include "core/common/pool_block.h"
#include "core/common/string_utils.h"
#include "platform/fatal_signals.h"
#include "platform/memory_info.h"
#include "platform/os_version.h"
#include "platform/process_spawn.h"
#include "platform/special_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace Core_Socket {
// The report follows this pointer at crash time, so a text stored here must stay valid for as long
// as the process can crash.
std::atomic<const wchar_t*> socket_startup_text{L"n/a"};
}  // namespace Core_Socket

namespace Core_Common {
namespace {

// ---- What install_crash_reporter reads ahead of time --------------------

struct crash_settings_t {
    std::wstring exe_path = L"Unknown";
    std::wstring exe_file_name = L"Unknown";
    std::wstring program_name = L"Unknown";
    std::wstring user_name = L"Unknown";
    std::wstring os_name;
    std::wstring os_version;
    long processors = 0;
    unsigned processor_type = 0;
    // Seconds east of UTC as they stood at install time.
    long utc_offset_seconds = 0;
    std::string report_program;
    std::string report_argument;
};

// Filled before the hooks are installed, so the crashing thread reads it without a lock.
crash_settings_t g_settings;

// Atomic because set_piece_cache_crash_figures may run on one thread while a crashing thread
// prints the figures.
std::atomic<std::uint32_t> g_piece_cache_bytes{0};
std::atomic<std::uint32_t> g_piece_cache_block_bytes{0};

// The first report runs; later ones end the process. A crash while the
// first report is still being written waits for it, so that the one report
// is not cut off half-way.
enum report_state_enum : int { report_none = 0, report_writing = 1, report_done = 2 };
// Moves from none to writing to done and is not set back, so a process begins at most one report.
std::atomic<int> g_report_state{report_none};

// Stays empty: nothing in the program fills it. Written XORed with a fixed key.
char g_data_buffer[1024] = {};
constexpr std::uint8_t data_key[27] = {0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x04, 0xbd, 0x68, 0xf2,
                                       0x3b, 0x7e, 0xa9, 0x16, 0xd0, 0x45, 0x8c, 0x2f, 0xe3,
                                       0x71, 0x0a, 0xb6, 0x59, 0xcd, 0x37, 0x94, 0x62, 0xe8};

// ---- Report text, UTF-16LE, without allocation ------------------------------

class report_writer_t {
public:
    // The descriptor is borrowed: the caller opens and closes it, and must call flush() before
    // closing because there is no destructor to write out what is pending.
    explicit report_writer_t(int fd) : fd_(fd) {}

    // UTF-8 (module and file names may hold any); a bad byte is U+FFFD.
    void text(const char* s) {
        make_room();
        const auto* p = reinterpret_cast<const unsigned char*>(s);
        while (*p) {
            const unsigned lead = *p++;
            // Counts the continuation bytes: 1 after 0xC2 to 0xDF, 2 after 0xE0 to 0xEF, 3 after
            // 0xF0 to 0xF4. Leads from 0xF5 up also come out as 2 here and are rejected by the
            // separate test below.
            int more = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : 0;
            if (lead < 0x80) {
                unit(static_cast<char16_t>(lead));
                continue;
            }
            if (more == 0 || lead >= 0xF5) {
                unit(0xFFFD);
                continue;
            }
            // Keeps the payload bits of the lead byte. For E2 82 AC, more is 2 and the mask 0x0F,
            // so c goes from 0x02 to 0x82 to 0x20AC, the euro sign.
            std::uint32_t c = lead & (0x3F >> more);
            bool ok = true;
            for (; more > 0; --more) {
                // The byte that breaks a sequence is not consumed, so the outer loop decodes it
                // afresh. This also keeps a sequence cut off by the terminating zero from running
                // past the end of the string.
                if ((*p & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                c = (c << 6) | (*p++ & 0x3F);
            }
            code_point(ok ? c : 0xFFFD);
        }
    }
    void text(const wchar_t* s) {
        make_room();
        for (; *s; ++s) code_point(static_cast<std::uint32_t>(*s));
    }
    void text(const std::wstring& s) { text(s.c_str()); }
    void decimal(std::uint64_t value) {
        // A 64-bit value has at most 20 decimal digits. They are produced lowest first and written
        // backwards; the do loop gives zero its single digit.
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        make_room();
        while (n) unit(static_cast<unsigned char>(digits[--n]));
    }
    void signed_decimal(std::int64_t value) {
        if (value < 0) {
            text("-");
            // Adding 1 before negating keeps the smallest 64-bit value in range, where a plain
            // negation would overflow. For -7 this gives 6, then 7.
            decimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
        } else {
            decimal(static_cast<std::uint64_t>(value));
        }
    }
    // Lower-case hexadecimal, at least width digits.
    void hex(std::uint64_t value, int width) {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value);
        make_room();
        // The width is a minimum: 0x1f with width 4 is written as 001f, while a longer value keeps
        // all its digits.
        for (int i = n; i < width; ++i) unit('0');
        while (n) unit(static_cast<unsigned char>(digits[--n]));
    }
    void two_digits(unsigned value) {
        unit(static_cast<char16_t>('0' + value / 10 % 10));
        unit(static_cast<char16_t>('0' + value % 10));
    }

    // Writes every pending unit; false when the file refused bytes.
    bool flush() {
        std::size_t done = 0;
        const std::size_t total = pending_ * 2;
        while (done < total) {
            // A write may be interrupted by a signal or take fewer bytes than asked, so the loop
            // goes on from where it stopped.
            const ssize_t n = ::write(fd_, bytes_ + done, total - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Stays false from here on. The pending units are dropped all the same, so that
                // later text still finds room in the buffer.
                ok_ = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        pending_ = 0;
        return ok_;
    }

    // Must be the first unit of the file; stored low byte first it becomes FF FE, which marks the
    // text as UTF-16LE.
    void byte_order_mark() { unit(0xFEFF); }

private:
    // make_room() leaves at most crash_report_flush_units units waiting, so a piece of up to 4096
    // units fits without a write in its middle.
    static constexpr std::size_t capacity = crash_report_flush_units + 4096;

    // The next piece follows only after the buffer was written out when
    // more than crash_report_flush_units units wait.
    void make_room() {
        if (pending_ > crash_report_flush_units) flush();
    }
    // Flushes by itself when a longer piece fills the buffer. The two bytes are stored low half
    // first, whatever the byte order of the machine.
    void unit(char16_t u) {
        if (pending_ == capacity) flush();
        bytes_[pending_ * 2] = static_cast<std::uint8_t>(u & 0xFF);
        bytes_[pending_ * 2 + 1] = static_cast<std::uint8_t>(u >> 8);
        ++pending_;
    }
    void code_point(std::uint32_t c) {
        if (c >= 0x10000 && c <= 0x10FFFF) {
            // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
            // D83D and whose lower ten bits give DE00.
            c -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (c >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else if (c > 0x10FFFF) {
            unit(0xFFFD);
        } else {
            unit(static_cast<char16_t>(c));
        }
    }

    int fd_;
    bool ok_ = true;
    std::size_t pending_ = 0;
    // Static: only one report is ever written, and a signal handler must
    // not take this much of its stack.
    static std::uint8_t bytes_[capacity * 2];
};

std::uint8_t report_writer_t::bytes_[report_writer_t::capacity * 2];

// Unix seconds to a calendar date (proleptic Gregorian), without the C
// library's time-zone lock.
void civil_from_unix(std::int64_t seconds, int& year, unsigned& month, unsigned& day, unsigned& hour,
                     unsigned& minute, unsigned& second) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 is moved into the previous day: -1
    // becomes day -1 with 86399 seconds, that is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    hour = static_cast<unsigned>(rest / 3600);
    minute = static_cast<unsigned>(rest / 60 % 60);
    second = static_cast<unsigned>(rest % 60);
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
    // last and does not shift the other months.
    days += 719468;
    // An era is 400 years, or 146097 days; the correction makes the division round down for
    // negative day numbers too.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. For 1970-01-01 the day count is 719468, so
    // era is 4, doe 135080, yoe 369 and doy 306.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months counted from March hold 153 days. A doy of 306 gives mp 10, hence day 1 and
    // month 1; January and February belong to the next calendar year, so 369 + 1600 + 1 is 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Rounds up, so a single byte counts as 1 and 1048577 bytes as 2.
std::uint64_t mebibytes_up(std::uint64_t bytes) { return (bytes + 1048575) / 1048576; }

int create_report_file(const char* name) {
    // O_TRUNC replaces the report of an earlier run, O_SYNC makes each write wait for the device,
    // and O_CLOEXEC keeps the descriptor out of programs that other threads may start meanwhile.
    return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_SYNC, 0644);
}

void debugger_message(const char* text) {
    // A plain write instead of stdio, whose lock the crashed thread may already hold.
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void write_data_file() {
    const int fd = create_report_file(crash_data_file);
    if (fd < 0) {
        debugger_message("Error creating SysLog.dat\r\n");
        return;
    }
    std::uint8_t out[sizeof g_data_buffer];
    std::size_t n = 0;
    // Stops at the first zero byte or at the end of the buffer; the file has been created or
    // truncated by then even if there is nothing to write.
    for (; n < sizeof g_data_buffer && g_data_buffer[n]; ++n)
        out[n] = static_cast<std::uint8_t>(g_data_buffer[n]) ^ data_key[n % sizeof data_key];
    if (n) {
        ssize_t ignored = ::write(fd, out, n);
        (void)ignored;
    }
    ::close(fd);
}

void write_report_body(report_writer_t& w, const crash_exception_t& info, const char* caller) {
    const crash_settings_t& s = g_settings;
    const platform::cpu_context_t& c = info.context;

    char module[256];
    w.text(s.program_name);
    w.text(" caused ");
    w.text(exception_text(info.code));
    w.text(" (0x");
    w.hex(info.code, 8);
    w.text(") \r\nin module ");
    if (platform::module_file_name_of(c.rip, module, sizeof module)) w.text(module);
    else w.text("Unknown");
    w.text(" at ");
    w.hex(c.cs, 4);
    w.text(":");
    w.hex(c.rip, 8);
    w.text(".\r\n\r\n");

    w.text("Exception handler called in ");
    w.text(caller);
    w.text(".\r\n");

    // Local time at the file system's two-second resolution.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int year;
    unsigned month, day, hour, minute, second;
    // Adding the stored offset gives local time without localtime_r, whose time-zone lock may be
    // held by the interrupted code.
    civil_from_unix(now.tv_sec + s.utc_offset_seconds, year, month, day, hour, minute, second);
    w.text("Error occurred at ");
    w.decimal(month);
    w.text("/");
    w.decimal(day);
    w.text("/");
    w.signed_decimal(year);
    w.text(" ");
    w.two_digits(hour);
    w.text(":");
    w.two_digits(minute);
    w.text(":");
    w.two_digits(second & ~1u);
    w.text(".\r\n");

    w.text(s.exe_path);
    w.text(", run by ");
    w.text(s.user_name);
    w.text(".\r\n");
    w.text("Operating system:  ");
    w.text(s.os_name);
    w.text(" (");
    w.text(s.os_version);
    w.text(").\r\n");
    w.signed_decimal(s.processors);
    w.text(" processor(s), type ");
    w.decimal(s.processor_type);
    w.text(".\r\n");

    platform::memory_info_t m;
    platform::read_memory_info(m);
    // Rounded down: 8 GiB in total with 2 GiB available gives 75. A total of 0 yields 0 instead of
    // a division by zero.
    const std::uint64_t load =
        m.total_physical ? (m.total_physical - m.available_physical) * 100 / m.total_physical : 0;
    w.decimal(load);
    w.text("% memory in use.\r\n");
    const struct {
        std::uint64_t bytes;
        const char* what;
    } figures[] = {{m.total_physical, " MBytes physical memory.\r\n"},
                   {m.available_physical, " MBytes physical memory free.\r\n"},
                   {m.total_swap, " MBytes paging file.\r\n"},
                   {m.available_swap, " MBytes paging file free.\r\n"},
                   {m.total_virtual, " MBytes user address space.\r\n"},
                   {m.available_virtual, " MBytes user address space free.\r\n"}};
    for (const auto& f : figures) {
        w.decimal(mebibytes_up(f.bytes));
        w.text(f.what);
    }

    w.text("\r\nProgram name: \r\n");
    std::uint64_t running = 0;
    // The line is left out when the running time cannot be read. The parts are not padded: 93784
    // seconds appear as 1 day 2:3:4.
    if (platform::process_running_seconds(running)) {
        w.text("Process execute time: ");
        w.decimal(running / 86400);
        w.text(" day ");
        w.decimal(running / 3600 % 24);
        w.text(":");
        w.decimal(running / 60 % 60);
        w.text(":");
        w.decimal(running % 60);
        w.text("\r\n");
    }
    w.text("Program status: \r\nProgram mode: \r\n");
    w.text("Socket init version: ");
    const wchar_t* socket_text = Core_Socket::socket_startup_text.load();
    // The pointer is loaded once and may have been set to null, which text() would dereference.
    w.text(socket_text ? socket_text : L"");
    w.text("\r\n");
    w.text("web frame: \r\nmsg id: 0\r\n");
    w.text("piece cache size: ");
    w.decimal(g_piece_cache_bytes.load());
    w.text("\r\nbt mem_block_size: ");
    w.decimal(g_piece_cache_block_bytes.load());
    w.text("\r\n");

    w.text("crash info: ");
    w.text(crash_info_raw());
    w.text("\r\ndebug info: ");
    w.text(debug_info_raw());
    w.text("\r\n\r\n");

    const pool_block_stats_t pool = pool_block::get_stats();
    const struct {
        const char* label;
        std::uint64_t value;
    } pool_lines[] = {{"pool_block dump:\r\n  allocated_size = ", pool.region_bytes},
                      {"\r\n    allocated_list_size = ", pool.region_count},
                      {"\r\n    free_block_size = ", pool.free_page_bytes},
                      {"\r\n    free_block_num = ", pool.free_page_count},
                      {"\r\n    commited_size = ", pool.small_bytes},
                      {"\r\n  notblock_size = ", pool.large_bytes},
                      {"\r\n    notblock_number = ", pool.large_count},
                      {"\r\n  total_size = ", pool.region_bytes + pool.large_bytes}};
    for (const auto& line : pool_lines) {
        w.text(line.label);
        w.decimal(line.value);
    }
    w.text("\r\n\r\n");

    // on_fatal_signal fills in the address and the direction for access violations, so reports
    // with other codes go without this sentence.
    if (info.code == exception_access_violation && info.has_access_info) {
        w.text(info.access_was_write ? "Write to" : "Read from");
        w.text(" location ");
        w.hex(info.access_address, 8);
        w.text(" caused an access violation.\r\n");
    }

    // The line breaks sit in the labels and give three registers to a line. General registers take
    // 16 digits, segments and flags 8.
    const struct {
        const char* label;
        std::uint64_t value;
        int width;
    } registers[] = {{"\r\nContext:\r\nRDI:    0x", c.rdi, 16}, {"  RSI: 0x", c.rsi, 16},
                     {"  RAX:   0x", c.rax, 16},                  {"\r\nRBX:    0x", c.rbx, 16},
                     {"  RCX: 0x", c.rcx, 16},                    {"  RDX:   0x", c.rdx, 16},
                     {"\r\nRIP:    0x", c.rip, 16},               {"  RBP: 0x", c.rbp, 16},
                     {"  SegCs: 0x", c.cs, 8},                    {"\r\nEFlags: 0x", c.eflags, 8},
                     {"  RSP: 0x", c.rsp, 16},                    {"  SegSs: 0x", c.ss, 8}};
    for (const auto& r : registers) {
        w.text(r.label);
        w.hex(r.value, r.width);
    }
    w.text("\r\n");

    w.text("\r\nBytes at CS:RIP:\r\n");
    std::uint8_t code[16];
    const std::size_t readable = platform::read_own_memory(c.rip, code, sizeof code);
    for (std::size_t i = 0; i < sizeof code; ++i) {
        if (i < readable) {
            w.hex(code[i], 2);
            w.text(" ");
        } else {
            w.text("?? ");
        }
    }
    w.text("\r\n\r\nStack: [Ignored]\r\n\r\n");
    w.text("Module List: [Ignored]\r\n");
}

// ---- Entry points from the thread guard and the signal handler -------------

crash_filter_answer on_escaping_exception(const crash_event_t& event) {
    crash_exception_t info;
    info.code = event.code;
    // The stack has already been unwound to the catch block in run_guarded, so these registers
    // cannot show the place of the throw.
    platform::capture_current_context(info.context);
    if (write_crash_report(info, event.caller) == 1) return crash_filter_answer::execute_handler;
    // Not reported: the exception takes its ordinary course (std::terminate,
    // then SIGABRT), which must not pass through the reporter again.
    platform::restore_default_fatal_signals();
    return crash_filter_answer::continue_search;
}

void on_fatal_signal(int sig, siginfo_t* si, void* ucontext) {
    // When no report could be written the handler returns to the interrupted code, which must find
    // its errno unchanged.
    const int saved_errno = errno;
    crash_exception_t info;
    platform::context_from_ucontext(ucontext, info.context);
    const auto fault = reinterpret_cast<std::uint64_t>(si ? si->si_addr : nullptr);
    const std::uint64_t sp = info.context.rsp;
    // A SIGSEGV within 64 KiB of the stack pointer, on either side, counts as a stack overflow:
    // rsp 0x7000 and address 0x6ff8 are 8 apart. Comparing first keeps the unsigned subtraction
    // from wrapping.
    const bool near_stack = sig == SIGSEGV && (fault > sp ? fault - sp : sp - fault) <= 65536;
    info.code = exception_code_for_signal(sig, si ? si->si_code : 0, near_stack);
    if (info.code == exception_access_violation) {
        info.has_access_info = true;
        info.access_was_write = info.context.fault_was_write;
        info.access_address = fault;
    }
    if (write_crash_report(info, thread_guard_caller) == 1) ::_exit(crash_exit_code);
    // Not reported: the default action follows when the fault recurs (or,
    // for abort(), when it raises the signal again).
    platform::restore_default_fatal_signals();
    errno = saved_errno;
}

}  // namespace

// Each text carries its own article because the report places it straight after "caused".
const char* exception_text(std::uint32_t code) {
    switch (code) {
        case 0x40010005u: return "a Control-C";
        case 0x40010008u: return "a Control-Break";
        case 0x80000002u: return "a Datatype Misalignment";
        case 0x80000003u: return "a Breakpoint";
        case 0xC0000005u: return "an Access Violation";
        case 0xC0000006u: return "an In Page Error";
        case 0xC0000017u: return "a No Memory";
        case 0xC000001Du: return "an Illegal Instruction";
        case 0xC0000025u: return "a Noncontinuable Exception";
        case 0xC0000026u: return "an Invalid Disposition";
        case 0xC000008Cu: return "a Array Bounds Exceeded";
        case 0xC000008Du: return "a Float Denormal Operand";
        case 0xC000008Eu: return "a Float Divide by Zero";
        case 0xC000008Fu: return "a Float Inexact Result";
        case 0xC0000090u: return "a Float Invalid Operation";
        case 0xC0000091u: return "a Float Overflow";
        case 0xC0000092u: return "a Float Stack Check";
        case 0xC0000093u: return "a Float Underflow";
        case 0xC0000094u: return "an Integer Divide by Zero";
        case 0xC0000095u: return "an Integer Overflow";
        case 0xC0000096u: return "a Privileged Instruction";
        case 0xC00000FDu: return "a Stack Overflow";
        case 0xC0000142u: return "a DLL Initialization Failed";
        case 0xE06D7363u: return "a Microsoft C++ Exception";
        default: return "an Unknown exception type";
    }
}

std::uint32_t exception_code_for_signal(int signal, int si_code, bool stack_overflow) {
    switch (signal) {
        case SIGSEGV:
            return stack_overflow ? exception_stack_overflow : exception_access_violation;
        case SIGBUS:
            // A misaligned access has its own si_code; other bus errors, such as touching a mapped
            // page beyond the end of its file, count as failed page-ins.
            return si_code == BUS_ADRALN ? exception_datatype_misalignment : exception_in_page_error;
        case SIGILL:
            return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? exception_privileged_instruction
                                                                  : exception_illegal_instruction;
        case SIGFPE:
            switch (si_code) {
                case FPE_INTDIV: return exception_int_divide_by_zero;
                case FPE_INTOVF: return exception_int_overflow;
                case FPE_FLTDIV: return 0xC000008Eu;
                case FPE_FLTOVF: return 0xC0000091u;
                case FPE_FLTUND: return 0xC0000093u;
                case FPE_FLTRES: return 0xC000008Fu;
                case FPE_FLTINV: return 0xC0000090u;
                case FPE_FLTSUB: return 0xC000008Cu;
                // Reached when si_code names no arithmetic cause, for example when another process
                // sent the signal with kill().
                default: return exception_int_divide_by_zero;
            }
        case SIGABRT: return exception_fatal_app_exit;
        // exception_text has no entry for 0, so such a signal is reported as an unknown exception
        // type.
        default: return 0;
    }
}

void set_piece_cache_crash_figures(std::uint32_t cache_bytes, std::uint32_t block_bytes) {
    g_piece_cache_bytes.store(cache_bytes);
    g_piece_cache_block_bytes.store(block_bytes);
}

// Returns 0 when the report file cannot be opened and 1 otherwise. A caller that finds a report
// already begun does not return from here.
int write_crash_report(const crash_exception_t& info, const char* caller) {
    int expected = report_none;
    if (!g_report_state.compare_exchange_strong(expected, report_writing)) {
        // Give a report in progress up to ten seconds to finish; its writer
        // ends the process itself.
        for (int i = 0; i < 1000 && g_report_state.load() == report_writing; ++i) {
            timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        ::_exit(crash_exit_code);
    }
    // Other threads go on running; the texts must not change while the
    // report copies them.
    freeze_crash_texts();

    const int fd = create_report_file(crash_log_file);
    if (fd < 0) {
        debugger_message("Error creating exception report\r\n");
        // Set on failure too, so that another crashing thread ends the process at once instead of
        // waiting for a report that will not come.
        g_report_state.store(report_done);
        return 0;
    }
    report_writer_t w(fd);
    w.byte_order_mark();
    // text() reads up to a terminating zero and cannot take null.
    write_report_body(w, info, caller ? caller : "");
    write_data_file();
    w.text("\r\n===== [end of ");
    w.text(crash_log_file);
    w.text("] =====\r\n");
    // The end of the report is still in the buffer at this point and would be lost if the
    // descriptor were closed first.
    w.flush();
    ::close(fd);

    const crash_settings_t& s = g_settings;
    // A missing or non-executable report program is skipped; the report still counts as written.
    if (!s.report_program.empty() && ::access(s.report_program.c_str(), X_OK) == 0) {
        char* argv[] = {const_cast<char*>(s.report_program.c_str()),
                        const_cast<char*>(s.report_argument.c_str()), nullptr};
        platform::spawn_process_signal_safe(argv[0], argv);
    }
    // Set after the report program was started, because a thread waiting above ends the whole
    // process as soon as it sees the state change.
    g_report_state.store(report_done);
    return 1;
}

void install_crash_reporter(const crash_reporter_config_t& config) {
    crash_settings_t s;
    const std::string exe = platform::executable_path();
    std::string exe_file_name;
    std::string exe_folder;
    if (!exe.empty()) {
        const std::size_t slash = exe.rfind('/');
        // For /opt/app/client.bin the folder is /opt/app/, the file name client.bin and the
        // program name client. Without a slash, npos + 1 wraps to 0, which leaves the folder empty
        // and takes the whole path as the name.
        exe_folder = exe.substr(0, slash + 1);
        exe_file_name = exe.substr(slash + 1);
        s.exe_path = utf8_to_wide(exe);
        s.exe_file_name = utf8_to_wide(exe_file_name);
        // Linux programs rarely have an extension: then the whole name.
        const std::size_t dot = exe_file_name.rfind('.');
        s.program_name = utf8_to_wide(dot == std::string::npos ? exe_file_name : exe_file_name.substr(0, dot));
    }

    // Holds the strings that entry points into, so the user name has to be copied out while this
    // buffer lives. A user without an entry gives a result of 0 with found null, and "Unknown"
    // stays.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        s.user_name = utf8_to_wide(found->pw_name);

    platform::os_release_t release;
    if (platform::read_os_release(release)) {
        s.os_name = utf8_to_wide(release.system);
        s.os_version = to_wstring(release.major) + L"." + to_wstring(release.minor) + L"." +
                       to_wstring(release.build);
    } else {
        s.os_name = L"Unknown";
    }
#if defined(__x86_64__)
    s.os_name += L" 64-bit";
    s.processor_type = 8664;
#elif defined(__i386__)
    s.os_name += L" 32-bit";
    s.processor_type = 586;
#endif
    // sysconf answers -1 when it cannot tell, which is why the report prints this as a signed
    // number.
    s.processors = ::sysconf(_SC_NPROCESSORS_ONLN);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // One hour east of Greenwich is 3600. If the conversion fails the offset stays 0 and the
    // report shows UTC.
    if (::localtime_r(&now, &local)) s.utc_offset_seconds = local.tm_gmtoff;

    // A configured program wins over CrashReport next to the executable. With neither a setting
    // nor a known folder the path stays empty, and write_crash_report starts nothing.
    s.report_program = !config.report_program.empty()
                           ? config.report_program
                           : (exe_folder.empty() ? std::string() : exe_folder + "CrashReport");
    s.report_argument = exe_file_name;
    // Must come before the hooks below, since a crash right after they are installed already reads
    // these settings.
    g_settings = std::move(s);

    // An alternate signal stack belongs to a single thread, so each guarded thread has to set up
    // its own as it starts.
    set_guarded_thread_hooks(&platform::enter_thread_signal_stack, &platform::leave_thread_signal_stack);
    set_crash_hook(&on_escaping_exception);
    platform::install_fatal_signal_handler(&on_fatal_signal);
}

}  // namespace Core_Common
