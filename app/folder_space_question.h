#pragma once
// The look at the save folder Download Now! needs before the task starts:
// the folder made, what the download still needs of its volume and the
// volume's free bytes. All of it is disk work (a slow or remote folder may
// take seconds), so it is made on a thread of its own and the window's
// thread never waits for it; the answer comes back as an event of the
// window (an answer still out when the question goes is dropped). Owned by
// the main window: one question at a time.
#include "app/window_thread_answer.h"
#include "core/common/path.h"

#include <cstdint>
#include <functional>
#include <memory>

class FolderSpaceQuestion {
public:
    struct answer_t {
        bool folder_made = false;
        int make_error = 0;  // errno of the failed make
        // What the download still needs of the volume (0: nothing was asked).
        std::uint64_t needed = 0;
        bool free_known = false;  // the volume answered
        std::uint64_t free_bytes = 0;
    };
    // What the download needs of the volume once the folder is made; runs on
    // the question's thread. Empty: nothing.
    using needed_fn = std::function<std::uint64_t()>;
    using answer_handler = std::function<void(const answer_t&)>;

    // `window` gets the answer's event; it outlives the question.
    explicit FolderSpaceQuestion(wxEvtHandler& window);
    FolderSpaceQuestion(const FolderSpaceQuestion&) = delete;
    FolderSpaceQuestion& operator=(const FolderSpaceQuestion&) = delete;

    // Asks about `folder`; `answer` runs on the window's thread. False,
    // asking nothing, while an earlier question is still out.
    bool ask(const Core_Common::path_t& folder, needed_fn needed, answer_handler answer);
    bool pending() const { return asked_.pending(); }

    // The look itself, on the calling thread.
    static answer_t look(const Core_Common::path_t& folder, const needed_fn& needed);

private:
    WindowThreadAnswer<answer_t> asked_;
};
