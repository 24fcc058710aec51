#include "core/common/fatal_error.h"

#include <atomic>
#include <cwchar>
#include <stdexcept>

namespace Core_Common {
namespace {

// Two buffers: a writer fills the one not published, then publishes it, so a
// reader sees either the old or the new text, never a mix, as long as no
// second write follows while it reads. Freezing makes sure of that: a writer
// that looked at the flag before the freeze may still finish, but it fills
// the buffer the reader does not hold, and every later writer sees the flag.
// All flag and index operations are sequentially consistent for that
// argument to hold.
struct published_text {
    wchar_t buffers[2][crash_text_limit + 1] = {};
    std::atomic<int> current{0};
    std::atomic<bool> frozen{false};
    std::atomic_flag writing = ATOMIC_FLAG_INIT;

    void store(const wchar_t* text, std::size_t length) {
        while (writing.test_and_set()) {
        }
        if (!frozen.load()) {
            const int next = 1 - current.load();
            if (length > crash_text_limit) length = crash_text_limit;
            if (length) std::wmemcpy(buffers[next], text, length);
            buffers[next][length] = L'\0';
            current.store(next);
        }
        writing.clear();
    }

    const wchar_t* read() const { return buffers[current.load()]; }
};

published_text g_crash_info;
published_text g_debug_info;

}  // namespace

void crash(std::int64_t v1, std::int64_t v2, std::int64_t v3, std::int64_t v4, std::int64_t v5,
           std::int64_t v6) {
    volatile std::int64_t values[6] = {v1, v2, v3, v4, v5, v6};
    (void)values;
    throw std::runtime_error("crash");
}

void set_crash_info(const wchar_t* text) {
    if (!text) text = L"";
    g_crash_info.store(text, std::wcslen(text));
}

void set_debug_info(std::wstring text) { g_debug_info.store(text.c_str(), text.size()); }

std::wstring crash_info() { return g_crash_info.read(); }
std::wstring debug_info() { return g_debug_info.read(); }
const wchar_t* crash_info_raw() { return g_crash_info.read(); }
const wchar_t* debug_info_raw() { return g_debug_info.read(); }

void freeze_crash_texts() {
    g_crash_info.frozen.store(true);
    g_debug_info.frozen.store(true);
}

}  // namespace Core_Common
