/*
 * Carries calls to the window's thread through state shared by the mailbox, its posters and the
 * queued events, so each of them may outlive the mailbox.
 */
#include "app/window_thread_mailbox.h"

WindowThreadMailbox::WindowThreadMailbox(wxEvtHandler& window) : shared_(std::make_shared<shared_t>()) {
    shared_->window = &window;
}

WindowThreadMailbox::~WindowThreadMailbox() {
    // Waits for a poster that is just queueing; later ones find the window null.
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->window = nullptr;
    shared_->open = false;
}

WindowThreadMailbox::poster_t WindowThreadMailbox::poster() const {
    return [shared = shared_](std::function<void()> call) {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (!shared->window) return;
        // The event keeps the shared state alive to read `open` when it runs.
        shared->window->CallAfter([shared, call = std::move(call)] {
            if (shared->open) call();
        });
    };
}
