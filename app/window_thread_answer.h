#pragma once
// Work run on a thread of its own whose answer comes back as an event of a
// window and is handled on the window's thread: for the looks at the disk
// (a slow or remote folder may take seconds) and the work that grows with a
// torrent, which the window's thread must never wait for. One question at a
// time; an answer still out when its owner goes is dropped. Owned by the
// window's helpers that ask (FolderSpaceQuestion, TorrentOpenLook).
#include <wx/event.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

template <class Answer>
class WindowThreadAnswer {
public:
    using answer_handler = std::function<void(Answer&)>;

    // `window` gets the answer's event; it outlives this object.
    explicit WindowThreadAnswer(wxEvtHandler& window) : shared_(std::make_shared<shared_t>()) {
        shared_->window = &window;
        shared_->owner = this;
    }
    ~WindowThreadAnswer() {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->window = nullptr;
        shared_->owner = nullptr;
    }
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
        std::thread([shared = shared_, work = std::move(work)] {
            auto found = std::make_shared<Answer>(work());
            std::lock_guard<std::mutex> guard(shared->lock);
            if (!shared->window) return;
            // Moved: what the work built is let go of with the event, on
            // the window's thread, after the handler took it over.
            shared->window->CallAfter([shared, found = std::move(found)] {
                if (shared->owner) shared->owner->take_answer(*found);
            });
        }).detach();
        return true;
    }
    bool pending() const { return pending_; }

private:
    // What the thread and the window share. The thread holds the lock only
    // to queue the answer, never across the work.
    struct shared_t {
        std::mutex lock;
        wxEvtHandler* window = nullptr;         // null once the owner is gone
        WindowThreadAnswer* owner = nullptr;    // read on the window's thread only
    };

    void take_answer(Answer& answer) {
        pending_ = false;
        // The handler may ask again.
        const answer_handler handler = std::move(answer_);
        answer_ = nullptr;
        if (handler) handler(answer);
    }

    std::shared_ptr<shared_t> shared_;
    answer_handler answer_;
    bool pending_ = false;
};
