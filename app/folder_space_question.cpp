#include "app/folder_space_question.h"

#include "core/common/file_system.h"
#include "core/common/system_info.h"

#include <wx/event.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

// What the question's thread and the window share. The thread holds the lock
// only to queue the answer, never across the disk work.
struct FolderSpaceQuestion::shared_t {
    std::mutex lock;
    wxEvtHandler* window = nullptr;  // null once the question is gone
    FolderSpaceQuestion* question = nullptr;  // read on the window's thread only
};

FolderSpaceQuestion::FolderSpaceQuestion(wxEvtHandler& window) : shared_(std::make_shared<shared_t>()) {
    shared_->window = &window;
    shared_->question = this;
}

FolderSpaceQuestion::~FolderSpaceQuestion() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->window = nullptr;
    shared_->question = nullptr;
}

FolderSpaceQuestion::answer_t FolderSpaceQuestion::look(const Core_Common::path_t& folder,
                                                        const needed_fn& needed) {
    answer_t answer;
    answer.folder_made = Core_Common::make_directories(folder);
    if (!answer.folder_made) {
        answer.make_error = errno;
        return answer;
    }
    answer.needed = needed ? needed() : 0;
    Core_Common::volume_info_t volume;
    if (answer.needed > 0 && Core_Common::get_volume_info(folder, volume)) {
        answer.free_known = true;
        answer.free_bytes = volume.free_bytes;
    }
    return answer;
}

bool FolderSpaceQuestion::ask(const Core_Common::path_t& folder, needed_fn needed, answer_handler answer) {
    if (pending_) return false;
    pending_ = true;
    answer_ = std::move(answer);
    // Detached: a question still out when the program ends is of no
    // interest, and nothing on the window's thread ever waits for it.
    std::thread([shared = shared_, folder, needed = std::move(needed)] {
        const answer_t found = look(folder, needed);
        std::lock_guard<std::mutex> guard(shared->lock);
        if (!shared->window) return;
        shared->window->CallAfter([shared, found] {
            if (shared->question) shared->question->take_answer(found);
        });
    }).detach();
    return true;
}

void FolderSpaceQuestion::take_answer(const answer_t& answer) {
    pending_ = false;
    // The handler may ask again.
    const answer_handler handler = std::move(answer_);
    answer_ = nullptr;
    if (handler) handler(answer);
}
