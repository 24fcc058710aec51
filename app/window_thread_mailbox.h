#pragma once
// The way back to the window's thread for work done elsewhere: a call handed
// in from any thread runs on the window's thread, as an event of a window,
// unless the mailbox went first (the call is then dropped). Owned by the
// window's helpers that get answers from other threads (WindowThreadAnswer,
// ListenerOpening).
#include <wx/event.h>

#include <functional>
#include <memory>
#include <mutex>

class WindowThreadMailbox {
public:
    // Queues `call` for the window's thread; callable from any thread, and
    // after the mailbox is gone (then it does nothing).
    using poster_t = std::function<void(std::function<void()> call)>;

    // `window` gets the calls' events; it outlives this object.
    explicit WindowThreadMailbox(wxEvtHandler& window);
    // Calls still queued never run.
    ~WindowThreadMailbox();
    WindowThreadMailbox(const WindowThreadMailbox&) = delete;
    WindowThreadMailbox& operator=(const WindowThreadMailbox&) = delete;

    poster_t poster() const;

private:
    // What the other threads and the window's thread share. A poster holds
    // the lock only to queue the call.
    struct shared_t {
        std::mutex lock;
        wxEvtHandler* window = nullptr;  // null once the mailbox is gone
        bool open = true;                // read on the window's thread only
    };

    std::shared_ptr<shared_t> shared_;
};
