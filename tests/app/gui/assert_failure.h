#pragma once
// The toolkit's assertions (an unexpected or missing dialog among them) fail
// the running test instead of opening a box that nobody answers.
#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

namespace qv_test {

inline void fail_on_assert(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_string().c_str(), line) << func << ": " << cond << " " << msg;
}

// Installs fail_on_assert for its life.
class AssertsFail {
public:
    AssertsFail() : previous_(wxSetAssertHandler(fail_on_assert)) {}
    ~AssertsFail() { wxSetAssertHandler(previous_); }
    AssertsFail(const AssertsFail&) = delete;
    AssertsFail& operator=(const AssertsFail&) = delete;

private:
    wxAssertHandler_t previous_;
};

}  // namespace qv_test
