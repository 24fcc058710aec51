#pragma once
// The core's fatal assertion and the two short texts a crash report shows.
#include <cstdint>
#include <string>

namespace Core_Common {

// Ends the current operation for good: throws std::runtime_error("crash").
// The six values stay in this frame so a post-mortem view shows them;
// callers pass a reason code and the offending values.
[[noreturn]] void crash(std::int64_t v1 = 0, std::int64_t v2 = 0, std::int64_t v3 = 0,
                        std::int64_t v4 = 0, std::int64_t v5 = 0, std::int64_t v6 = 0);

// Both keep at most the first 1024 characters; the last writer wins.
void set_crash_info(const wchar_t* text);
void set_debug_info(std::wstring text);

// Copies of the current texts.
std::wstring crash_info();
std::wstring debug_info();

// The published texts as NUL-terminated arrays, for readers that may not
// allocate (a signal handler). A reader never sees a half-written text
// unless two further writes complete while it reads; a crash report
// freezes the texts first, which rules that out.
const wchar_t* crash_info_raw();
const wchar_t* debug_info_raw();

// From now on both texts stay as they are: later set_crash_info and
// set_debug_info calls change nothing. Async-signal-safe and never waits,
// so a report can call it while other threads go on running.
void freeze_crash_texts();

constexpr std::size_t crash_text_limit = 1024;

}  // namespace Core_Common
