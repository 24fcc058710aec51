#pragma once
// Watches the program's window title on a thread of its own while a test
// runs: whenever the title reads 100%, the download must be right on disk,
// or become right within five seconds (its last blocks on their way). Owned
// by one test, which stops it before it changes the files on purpose.
#include "tests/e2e/program_under_test.h"

#include <atomic>
#include <functional>
#include <thread>

namespace qv_e2e {

class CompleteWatch {
public:
    // `files_right` compares the download with the seed (cmp).
    CompleteWatch(const ProgramUnderTest& program, std::function<bool()> files_right);
    ~CompleteWatch() { stop(); }
    CompleteWatch(const CompleteWatch&) = delete;
    CompleteWatch& operator=(const CompleteWatch&) = delete;

    void start();
    void stop();
    // The title read 100% while the files were wrong.
    bool wrong_complete() const { return wrong_complete_; }

private:
    const ProgramUnderTest& program_;
    std::function<bool()> files_right_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> wrong_complete_{false};
    std::thread thread_;
};

}  // namespace qv_e2e
