/*
 * Crashes child processes in different ways and checks the files and the exit status they leave.
 * The child calls prepare_child, which moves into the fixture's temporary folder and installs the
 * reporter, and then crash_on_worker lets a second thread die while the first one waits. Once the
 * child is gone, the parent loads CRASHLOG.TXT with report(), checks its first lines with
 * expect_head and its full layout with whole_report_exception. Tests that crash several children
 * in turn delete the report after each, so that no round is judged by an older one. The last test
 * checks the tables of codes and texts without crashing.
 */
#include "core/common/crash_reporter.h"

#include "core/common/crash_guard.h"
#include "core/common/fatal_error.h"
#include "core/common/thread_basic.h"
#include "tests/support/file_contents.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_Common;

// The report decoded from UTF-16LE; false when the byte order mark is missing.
bool read_report(const std::string& file, std::wstring& out) {
    const std::string bytes = qv_test::read_bytes(file);
    // An odd number of bytes can't be whole UTF-16 units, so it is refused as well.
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE' || bytes.size() % 2) return false;
    out.clear();
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        std::uint32_t u = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        // Joins a surrogate pair into one wchar_t, which has 32 bits on Linux. For U+1F600 the
        // units are D83D and DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600. The
        // extra step of 2 skips the low unit.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low =
                static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return true;
}

// The crash ends the process; a body that fails to crash ends it with 7
// rather than leaving the test waiting.
[[noreturn]] void wait_for_the_end() {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    _exit(7);
}

// Bodies of the crashing threads. Null is read through a function that the
// undefined-behaviour checker leaves alone, so the fault reaches the handler.
__attribute__((no_sanitize("null"), noinline)) int read_null() {
    // The pointer itself is volatile too, so the compiler has to load it and can't conclude that
    // it is null and drop the access.
    volatile int* volatile address = nullptr;
    return *address;
}
__attribute__((no_sanitize("null"), noinline)) void write_null() {
    volatile int* volatile address = nullptr;
    *address = 1;
}

// Volatile keeps both values unknown to the compiler: the division can't be worked out beforehand,
// and the recursion below keeps a way out that it must respect.
volatile int g_zero = 0;
volatile bool g_never = false;

// Both operands volatile: the compiler turns 1 / x into comparisons.
__attribute__((no_sanitize("integer-divide-by-zero"), noinline)) void divide_by_zero() {
    volatile int dividend = 7;
    volatile int quotient = dividend / g_zero;
    (void)quotient;
}

// Deep enough to run off the thread's stack; only the alternate signal
// stack lets the handler run afterwards.
__attribute__((noinline)) int recurse_forever(int depth) {
    // Takes at least 512 bytes of stack per level. Reading frame[1] after the inner call returns
    // keeps the frame in use, so the recursion can't be turned into a loop.
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (g_never) return frame[0];
    return recurse_forever(depth + 1) + frame[1];
}

// The second page of a one-page file's mapping lies beyond the file's end.
void touch_beyond_end_of_file() {
    // mkstemp replaces the X characters in place, so the name must be a writable array. The file
    // lands in the current folder, which prepare_child has set.
    char name[] = "beyond_XXXXXX";
    const int fd = ::mkstemp(name);
    // Setup failures leave with 5 or 6, so they can't pass for a reported crash, which exits with
    // 100.
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) _exit(5);
    // Maps 8192 bytes of a 4096-byte file. Offset 4096 is therefore a mapped address with no file
    // data behind it, and reading it raises SIGBUS rather than SIGSEGV.
    auto* map = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) _exit(6);
    (void)map[4096];
}

// Never returns: the calling thread stays in the wait, so an exit with 100 can only come from the
// handling of the worker's crash.
void crash_on_worker(void (*body)()) {
    static thread_basic worker;
    worker.start(body, "crashing_worker", thread_helper::normal);
    wait_for_the_end();
}

class CrashReporter : public ::testing::Test {
protected:
    // The default ("fast") death tests fork at the assertion, so the child
    // reports into this fixture's temporary folder.
    // In the child: report into the temporary folder with a recording
    // report program.
    void prepare_child() {
        // The report goes to the current folder, so this must come before the crash. The parent's
        // own folder doesn't change, because the child is a separate process.
        if (::chdir(dir.path().c_str()) != 0) _exit(3);
        crash_reporter_config_t config;
        config.report_program = report_program;
        install_crash_reporter(config);
    }

    // A function that returns a value can't use ASSERT, so a bad file is noted as a failure and
    // the caller goes on with whatever text was decoded, possibly none.
    std::wstring report() {
        std::wstring text;
        EXPECT_TRUE(read_report(dir.file("CRASHLOG.TXT"), text)) << "no UTF-16LE report with BOM";
        return text;
    }

    // The order of these members matters: they are initialised from top to bottom, and each of the
    // next two uses the ones before it.
    qv_test::TempDir dir;
    std::string started = dir.file("report_program_args");
    std::string report_program = qv_test::make_recording_program(dir.file("CrashReport"), started);
};

// Splits at CR LF and also keeps what follows the last one. A text that ends in CR LF therefore
// gives an empty last line, and an empty text gives one empty line.
std::vector<std::wstring> report_lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(L"\r\n", from)) != std::wstring::npos; from = at + 2)
        lines.push_back(text.substr(from, at - from));
    lines.push_back(text.substr(from));
    return lines;
}

// rfind with position 0 can match only at the start, so it doesn't search the rest of the text.
bool starts_with(const std::wstring& s, const std::wstring& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::wstring& s, const std::wstring& suffix) {
    // The size test must come first: without it the subtraction would wrap around for a text
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The report's head, line by line, for the given exception text and code,
// faulting in the given module.
void expect_head(const std::wstring& text, const std::wstring& what,
                 const std::wstring& module = L"core_common_tests") {
    const auto lines = report_lines(text);
    // Makes the indexes up to 9 below valid. A failed ASSERT leaves only this function, so the
    // calling test still runs its remaining checks.
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(L"core_common_tests caused " + what + L" ", lines[0]);
    EXPECT_TRUE(starts_with(lines[1], L"in module " + module + L" at ")) << lines[1].c_str();
    EXPECT_TRUE(ends_with(lines[1], L"."));
    EXPECT_EQ(L"", lines[2]);
    EXPECT_EQ(L"Exception handler called in Exception_Debuger.", lines[3]);
    // "Error occurred at M/D/YYYY hh:mm:ss." with even seconds.
    ASSERT_TRUE(starts_with(lines[4], L"Error occurred at ")) << lines[4].c_str();
    // "Error occurred at " has 18 characters. The shortest stamp, such as "1/1/2011 00:00:00.",
    // has 18 as well, which is why the next line asks for at least that many.
    const std::wstring stamp = lines[4].substr(18);
    ASSERT_GE(stamp.size(), 18u);
    EXPECT_EQ(L'.', stamp.back());
    // Counted from the end, because day and month may have one or two digits. In ":06." the colon
    // is fourth from last and the final digit of the seconds second from last.
    EXPECT_EQ(L':', stamp[stamp.size() - 4]);
    EXPECT_EQ(0, (stamp[stamp.size() - 2] - L'0') % 2) << stamp.c_str();
    EXPECT_TRUE(starts_with(lines[5], L"/")) << lines[5].c_str();
    EXPECT_NE(std::wstring::npos, lines[5].find(L"/core_common_tests, run by "));
    EXPECT_TRUE(starts_with(lines[6], L"Operating system:  Linux 64-bit (")) << lines[6].c_str();
    EXPECT_TRUE(ends_with(lines[7], L" processor(s), type 8664.")) << lines[7].c_str();
    EXPECT_TRUE(ends_with(lines[8], L"% memory in use.")) << lines[8].c_str();
    EXPECT_TRUE(ends_with(lines[9], L" MBytes physical memory.")) << lines[9].c_str();
}

// The whole report, line by line, in its fixed layout (64-bit registers).
// Gives the exception text of the first line, or "" when the layout is
// broken anywhere or an access-violation line does not fit the exception.
std::wstring whole_report_exception(const std::wstring& text) {
    // Static, so the long pattern is compiled once per process. Group 1 is the exception text with
    // its article; group 2 is the access-violation line, which may be absent.
    static const std::wregex layout(
        LR"re(core_common_tests caused (an? [A-Za-z+ ]+) \(0x[0-9a-f]{8}\) \r\n)re"
        LR"re(in module [^\r]+ at [0-9a-f]{4}:[0-9a-f]{8,16}\.\r\n\r\n)re"
        LR"re(Exception handler called in Exception_Debuger\.\r\n)re"
        LR"re(Error occurred at \d{1,2}/\d{1,2}/\d{4} \d\d:\d\d:\d[02468]\.\r\n)re"
        LR"re(/[^\r]*/core_common_tests, run by [^\r]+\.\r\n)re"
        LR"re(Operating system:  Linux 64-bit \(\d+\.\d+\.\d+\)\.\r\n)re"
        LR"re(\d+ processor\(s\), type 8664\.\r\n\d+% memory in use\.\r\n)re"
        LR"re(\d+ MBytes physical memory\.\r\n\d+ MBytes physical memory free\.\r\n)re"
        LR"re(\d+ MBytes paging file\.\r\n\d+ MBytes paging file free\.\r\n)re"
        LR"re(\d+ MBytes user address space\.\r\n\d+ MBytes user address space free\.\r\n)re"
        LR"re(\r\nProgram name: \r\n(?:Process execute time: \d+ day \d+:\d+:\d+\r\n)?)re"
        LR"re(Program status: \r\nProgram mode: \r\nSocket init version: [^\r]*\r\n)re"
        LR"re(web frame: \r\nmsg id: 0\r\npiece cache size: \d+\r\nbt mem_block_size: \d+\r\n)re"
        LR"re(crash info: [^\r]*\r\ndebug info: [^\r]*\r\n\r\n)re"
        LR"re(pool_block dump:\r\n  allocated_size = \d+\r\n    allocated_list_size = \d+\r\n)re"
        LR"re(    free_block_size = \d+\r\n    free_block_num = \d+\r\n    commited_size = \d+\r\n)re"
        LR"re(  notblock_size = \d+\r\n    notblock_number = \d+\r\n  total_size = \d+\r\n\r\n)re"
        LR"re(((?:Read from|Write to) location [0-9a-f]{8,16} caused an access violation\.\r\n)?)re"
        LR"re(\r\nContext:\r\n)re"
        LR"re(RDI:    0x[0-9a-f]{16}  RSI: 0x[0-9a-f]{16}  RAX:   0x[0-9a-f]{16}\r\n)re"
        LR"re(RBX:    0x[0-9a-f]{16}  RCX: 0x[0-9a-f]{16}  RDX:   0x[0-9a-f]{16}\r\n)re"
        LR"re(RIP:    0x[0-9a-f]{16}  RBP: 0x[0-9a-f]{16}  SegCs: 0x[0-9a-f]{8}\r\n)re"
        LR"re(EFlags: 0x[0-9a-f]{8}  RSP: 0x[0-9a-f]{16}  SegSs: 0x[0-9a-f]{8}\r\n)re"
        LR"re(\r\nBytes at CS:RIP:\r\n(?:(?:[0-9a-f]{2}|\?\?) ){16}\r\n)re"
        LR"re(\r\nStack: \[Ignored\]\r\n\r\nModule List: \[Ignored\]\r\n)re"
        LR"re(\r\n===== \[end of CRASHLOG\.TXT\] =====\r\n)re");
    std::wsmatch m;
    // regex_match has to cover the text from first to last character, so a cut-off report, or one
    // with a second report mixed in or appended, gives "".
    if (!std::regex_match(text, m, layout)) return L"";
    const bool access_violation = m[1].str() == L"an Access Violation";
    // The extra line must be there for an access violation and missing for everything else; both
    // mismatches count as a broken layout.
    return access_violation == m[2].matched ? m[1].str() : L"";
}

TEST_F(CrashReporter, CppExceptionOnWorkerThreadWritesReportAndExits100) {
    // EXPECT_EXIT returns only after the child has ended, so the files it wrote can be read
    // straight afterwards. U+1F600 in the crash info needs a surrogate pair in the file, and the
    // accented letters check that text isn't cut down to ASCII.
    EXPECT_EXIT(
        {
            prepare_child();
            set_crash_info(L"invariant broken \U0001F600");
            set_debug_info(L"storage: r\u00e9sum\u00e9");
            crash_on_worker([] { crash(2, 4096); });
        },
        ::testing::ExitedWithCode(100), "");

    const std::wstring text = report();
    expect_head(text, L"a Microsoft C++ Exception (0xe06d7363)");
    // Fixed fragments only, broken off before values that change from run to run, such as sizes
    // and register contents.
    for (const wchar_t* line :
         {L"\r\nProgram name: \r\nProcess execute time: 0 day 0:", L"Program status: \r\nProgram mode: \r\n",
          L"Socket init version: n/a\r\nweb frame: \r\nmsg id: 0\r\n",
          L"piece cache size: 0\r\nbt mem_block_size: 0\r\n",
          L"crash info: invariant broken \U0001F600\r\ndebug info: storage: r\u00e9sum\u00e9\r\n\r\n",
          L"pool_block dump:\r\n  allocated_size = ", L"\r\n  total_size = ", L"\r\nContext:\r\nRDI:    0x",
          L"\r\nBytes at CS:RIP:\r\n", L"\r\n\r\nStack: [Ignored]\r\n\r\nModule List: [Ignored]\r\n"}) {
        // Narrows character by character, which is enough for a failure message; the search itself
        // uses the wide text.
        EXPECT_NE(std::wstring::npos, text.find(line)) << "missing: " << std::string(line, line + std::wcslen(line));
    }
    EXPECT_EQ(std::wstring::npos, text.find(L"access violation"));
    EXPECT_EQ(L"a Microsoft C++ Exception", whole_report_exception(text));
    const std::wstring end = L"\r\n===== [end of CRASHLOG.TXT] =====\r\n";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(end, text.substr(text.size() - end.size()));

    // The data file is expected to exist but stay empty, and no dump file may appear beside it.
    EXPECT_TRUE(std::filesystem::exists(dir.file("CRASHLOG.DAT")));
    EXPECT_EQ(0u, std::filesystem::file_size(dir.file("CRASHLOG.DAT")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("CRASH.DMP")));
    // The report program got the executable's file name.
    ASSERT_TRUE(qv_test::wait_until([&] { return std::filesystem::exists(started); }));
    EXPECT_EQ("core_common_tests\n", qv_test::read_bytes(started));
}

TEST_F(CrashReporter, AccessViolationsOnWorkerThreadNameTheAddress) {
    struct row {
        void (*body)();
        const wchar_t* line;
    };
    // read_null returns an int and doesn't fit void (*)(), hence the lambda around it; write_null
    // fits as it is.
    for (const row r : {row{[] { read_null(); }, L"Read from location 00000000 caused an access violation.\r\n"},
                        row{write_null, L"Write to location 00000000 caused an access violation.\r\n"}}) {
        EXPECT_EXIT(
            {
                prepare_child();
                crash_on_worker(r.body);
            },
            ::testing::ExitedWithCode(100), "");
        const std::wstring text = report();
        expect_head(text, L"an Access Violation (0xc0000005)");
        EXPECT_EQ(L"an Access Violation", whole_report_exception(text));
        // The address is written with 8 digits here, though the register dump pads to 16.
        EXPECT_NE(std::wstring::npos, text.find(r.line));
        // The instruction bytes of the faulting code are readable.
        EXPECT_EQ(std::wstring::npos, text.find(L"?? "));
        // The first line's instruction address is the faulting one, the
        // same as the register dump's RIP.
        std::wsmatch where, rip;
        ASSERT_TRUE(std::regex_search(text, where, std::wregex(L"\r\nin module \\S+ at [0-9a-f]{4}:([0-9a-f]{8,16})\\.")));
        ASSERT_TRUE(std::regex_search(text, rip, std::wregex(L"RIP:    0x([0-9a-f]{16})")));
        // Compared as numbers, since the first line may give the address with 8 digits while RIP
        // has 16.
        EXPECT_EQ(std::stoull(where[1].str(), nullptr, 16), std::stoull(rip[1].str(), nullptr, 16));
        // Both rows use the same folder. Without this, a second child that wrote nothing would be
        // judged by the first one's report.
        std::filesystem::remove(dir.file("CRASHLOG.TXT"));
    }
}

TEST_F(CrashReporter, EveryFatalSignalOnWorkerThreadIsReported) {
    struct row {
        void (*body)();
        const wchar_t* what;
        const wchar_t* module;
    };
    // On Linux the stack overflow arrives as SIGSEGV, just like a null access, so this row also
    // shows that the handler tells the two apart. The last column is the module holding the
    // faulting instruction.
    for (const row r : {row{divide_by_zero, L"an Integer Divide by Zero (0xc0000094)", L"core_common_tests"},
                        row{[] { __builtin_trap(); }, L"an Illegal Instruction (0xc000001d)", L"core_common_tests"},
                        row{touch_beyond_end_of_file, L"an In Page Error (0xc0000006)", L"core_common_tests"},
                        row{[] { recurse_forever(0); }, L"a Stack Overflow (0xc00000fd)", L"core_common_tests"},
                        // abort() raises the signal inside the C library.
                        row{[] { std::abort(); }, L"an Unknown exception type (0x40000015)", L"libc.so.6"}}) {
        SCOPED_TRACE(std::string(r.what, r.what + std::wcslen(r.what)));
        EXPECT_EXIT(
            {
                prepare_child();
                crash_on_worker(r.body);
            },
            ::testing::ExitedWithCode(100), "");
        const std::wstring text = report();
        expect_head(text, r.what, r.module);
        // The exception's name was compared in expect_head; here it matters that the full layout
        // fits and that no access-violation line slipped in.
        EXPECT_FALSE(whole_report_exception(text).empty());
        std::filesystem::remove(dir.file("CRASHLOG.TXT"));
    }
}

TEST_F(CrashReporter, SimultaneousCrashesWriteOneWholeReport) {
    // Crashes that meet by chance: several rounds give them more chances.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The static variables in the block are set only in the child. The parent never runs it,
        // so every round forks with the counter at 0 and the flag false.
        EXPECT_EXIT(
            {
                prepare_child();
                // Every thread is running before any of them crashes.
                static std::atomic<int> ready{0};
                static std::atomic<bool> go{false};
                static thread_basic workers[8];
                for (int i = 0; i < 8; ++i) {
                    // The index is captured by value, because the loop goes on changing its own i
                    // while the threads run.
                    workers[i].start(
                        [i] {
                            ++ready;
                            // Spins instead of sleeping, so that all eight threads leave the loop
                            // as close together as possible once the flag is set.
                            while (!go.load()) {
                            }
                            // Reports of different lengths, so that two
                            // writers could not hide behind each other.
                            switch (i % 4) {
                                // Two threads share each kind of crash: 0 and 4 throw, 1 and 5
                                // read null, 2 and 6 divide, 3 and 7 write null.
                                case 0: crash(i); break;
                                case 1: read_null(); break;
                                case 2: divide_by_zero(); break;
                                default: write_null(); break;
                            }
                        },
                        "crashing_worker", thread_helper::normal);
                }
                while (ready.load() < 8) {
                }
                go.store(true);
                wait_for_the_end();
            },
            ::testing::ExitedWithCode(100), "");
        const std::wstring text = report();
        // read_report has already skipped the mark at the start, so one found here would come from
        // a second writer.
        EXPECT_EQ(std::wstring::npos, text.find(L'\uFEFF'));  // one byte order mark, at the start
        // Which thread wins is open, so the exception isn't compared, only that exactly one
        // complete report is there.
        EXPECT_FALSE(whole_report_exception(text).empty()) << "not one whole report";
        std::filesystem::remove(dir.file("CRASHLOG.TXT"));
    }
}

TEST_F(CrashReporter, TextsRewrittenAtCrashTimeAreReportedWhole) {
    // Each text is one letter repeated up to the limit. A copy taken in the middle of an update
    // would show two letters or a wrong length, and so equal neither of the two allowed texts.
    const std::wstring a(crash_text_limit, L'a'), b(crash_text_limit, L'b');
    const std::wstring c(crash_text_limit, L'c'), d(crash_text_limit, L'd');
    // The crash waits for 2000 rounds of the first writer, so that it falls while texts are being
    // replaced. The threads may hold the strings by reference, because crash_on_worker never
    // returns and the block is never left.
    EXPECT_EXIT(
        {
            prepare_child();
            set_crash_info(a.c_str());
            set_debug_info(c);
            static std::atomic<long> rounds{0};
            // Writers that never stop, one per text.
            std::thread([&] {
                for (;;) {
                    set_crash_info(b.c_str());
                    set_crash_info(a.c_str());
                    ++rounds;
                }
            }).detach();
            std::thread([&] {
                for (;;) {
                    set_debug_info(d);
                    set_debug_info(c);
                }
            }).detach();
            while (rounds.load() < 2000) {
            }
            crash_on_worker([] { crash(); });
        },
        ::testing::ExitedWithCode(100), "");
    const std::wstring text = report();
    std::wsmatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::wregex(L"\r\ncrash info: ([^\r]*)\r\ndebug info: ([^\r]*)\r\n")));
    // Either text is right, since the crash may come before or after a given update; only a
    // mixture is wrong.
    EXPECT_TRUE(m[1].str() == a || m[1].str() == b) << "torn crash info";
    EXPECT_TRUE(m[2].str() == c || m[2].str() == d) << "torn debug info";
}

TEST_F(CrashReporter, SecondCrashEndsTheProcessAtOnceWithoutFiles) {
    const std::string second = dir.file("second");
    std::filesystem::create_directory(second);
    // The first report is written by a direct call, which must return 1. The child then changes to
    // another folder before the real crash, so files from the second attempt would show up there,
    // apart from the first report. The process must still exit with 100.
    EXPECT_EXIT(
        {
            prepare_child();
            crash_exception_t info;
            info.code = exception_illegal_instruction;
            if (write_crash_report(info, "erste Pr\xC3\xBC" "fung \xFF") != 1) _exit(4);
            if (::chdir(second.c_str()) != 0) _exit(3);
            crash_on_worker([] { crash(); });
        },
        ::testing::ExitedWithCode(100), "");
    // The first report, with its caller text read as UTF-8.
    const auto lines = report_lines(report());
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(L"core_common_tests caused an Illegal Instruction (0xc000001d) ", lines[0]);
    // C3 BC is the UTF-8 form of U+00FC. The byte FF can't occur in UTF-8 and comes out as the
    // replacement character U+FFFD.
    EXPECT_EQ(L"Exception handler called in erste Pr\u00fcfung \ufffd.", lines[3]);
    EXPECT_TRUE(std::filesystem::is_empty(second));
}

TEST_F(CrashReporter, UnwritableReportIsNotClaimedAsHandled) {
    // A folder in the report's place: the file cannot be created.
    std::filesystem::create_directory(dir.file("CRASHLOG.TXT"));
    // With no report written, the exception goes on to std::terminate, so the child dies by
    // SIGABRT instead of exiting with 100.
    EXPECT_EXIT(
        {
            prepare_child();
            crash_on_worker([] { crash(); });
        },
        ::testing::KilledBySignal(SIGABRT), "Error creating exception report");
    EXPECT_FALSE(std::filesystem::exists(dir.file("CRASHLOG.DAT")));
    // Here the wait is meant to run out: 300 milliseconds give a wrongly started report program
    // time to leave its mark.
    EXPECT_FALSE(qv_test::wait_until([&] { return std::filesystem::exists(started); },
                                     std::chrono::milliseconds(300)));
}

TEST(CrashReporterTables, SignalsMapToExceptionCodesAndTexts) {
    struct row {
        int signal, code;
        bool overflow;
        const char* text;
    };
    // The first two rows differ only in the overflow flag, so that flag alone decides between
    // access violation and stack overflow. For SIGBUS, SIGFPE and SIGILL it is the signal's code
    // that selects the text.
    for (const row r : {row{SIGSEGV, SEGV_MAPERR, false, "an Access Violation"},
                        row{SIGSEGV, SEGV_MAPERR, true, "a Stack Overflow"},
                        row{SIGBUS, BUS_ADRERR, false, "an In Page Error"},
                        row{SIGBUS, BUS_ADRALN, false, "a Datatype Misalignment"},
                        row{SIGFPE, FPE_INTDIV, false, "an Integer Divide by Zero"},
                        row{SIGFPE, FPE_FLTDIV, false, "a Float Divide by Zero"},
                        row{SIGFPE, FPE_FLTSUB, false, "a Array Bounds Exceeded"},
                        row{SIGILL, ILL_ILLOPC, false, "an Illegal Instruction"},
                        row{SIGILL, ILL_PRVOPC, false, "a Privileged Instruction"},
                        row{SIGABRT, 0, false, "an Unknown exception type"}}) {
        SCOPED_TRACE(r.text);
        EXPECT_STREQ(r.text, exception_text(exception_code_for_signal(r.signal, r.code, r.overflow)));
    }
    // These codes are looked up directly, as none of the signals above leads to the first two
    // texts. The last code is in no table and must give the general text rather than null.
    EXPECT_STREQ("a Control-Break", exception_text(0x40010008u));
    EXPECT_STREQ("a DLL Initialization Failed", exception_text(0xC0000142u));
    EXPECT_STREQ("an Unknown exception type", exception_text(0x12345678u));
}

}  // namespace
