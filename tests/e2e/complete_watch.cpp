/*
 * Polls the title on a background thread and latches a flag if the files stay wrong at 100%.
 */
#include "tests/e2e/complete_watch.h"

namespace qv_e2e {

CompleteWatch::CompleteWatch(const ProgramUnderTest& program, std::function<bool()> files_right)
    : program_(program), files_right_(std::move(files_right)) {}

void CompleteWatch::start() {
    // Assigning to a still joinable std::thread would terminate the process.
    stop();
    watching_ = true;
    thread_ = std::thread([this] {
        while (watching_) {
            if (program_.title_progress() >= 100.0) {
                bool right = false;
                for (int i = 0; i < 50 && !right && watching_; ++i) {
                    right = files_right_();
                    if (!right) sleep_ms(100);
                }
                // A stop during the wait records nothing; start() never clears the flag.
                if (!right && watching_) wrong_complete_ = true;
                // One look a second is enough once complete.
                sleep_ms(1000);
            }
            sleep_ms(50);
        }
    });
}

void CompleteWatch::stop() {
    watching_ = false;
    // Once joined, files_right_ no longer runs, so the files may change.
    if (thread_.joinable()) thread_.join();
}

}  // namespace qv_e2e
