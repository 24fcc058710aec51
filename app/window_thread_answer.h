#pragma once
// Work run on a thread of its own whose answer comes back as an event of a
// window and is handled on the window's thread: for the looks at the disk
// (a slow or remote folder may take seconds) and the work that grows with a
// torrent, which the window's thread must never wait for. One question at a
// time; an answer still out when its owner goes is dropped. Owned by the
// window's helpers that ask (FolderSpaceQuestion, TorrentOpenLook).
#include "app/window_thread_mailbox.h"

#include <wx/event.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

template <class Answer>
class WindowThreadAnswer {
public:
    using answer_handler = std::function<void(Answer&)>;

    // `window` gets the answer's event; it outlives this object.
    explicit WindowThreadAnswer(wxEvtHandler& window) : mailbox_(window) {}
    WindowThreadAnswer(const WindowThreadAnswer&) = delete;
    WindowThreadAnswer& operator=(const WindowThreadAnswer&) = delete;

    // Runs `work` on its own thread; `answer` gets its result on the
    // window's thread. False, running nothing, while an earlier answer is
    // still out.
    bool ask(std::function<Answer()> work, answer_handler answer) {
        if (pending_) return false;
        pending_ = true;
        answer_ = std::move(answer);
        // Detached: an answer still out when the program ends is of no
        // interest, and nothing on the window's thread ever waits for it.
        // The answer's call runs only while the mailbox, and so this
        // object, lives.
        std::thread([post = mailbox_.poster(), work = std::move(work), this] {
            auto found = std::make_shared<Answer>(work());
            // Moved: what the work built is let go of with the event, on
            // the window's thread, after the handler took it over.
            post([this, found = std::move(found)] { take_answer(*found); });
        }).detach();
        return true;
    }
    bool pending() const { return pending_; }

private:
    void take_answer(Answer& answer) {
        pending_ = false;
        // The handler may ask again.
        const answer_handler handler = std::move(answer_);
        answer_ = nullptr;
        if (handler) handler(answer);
    }

    WindowThreadMailbox mailbox_;
    answer_handler answer_;
    bool pending_ = false;
};
