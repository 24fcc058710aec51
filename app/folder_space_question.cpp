/*
 * Makes the save folder and compares needs with free space off the window's thread: ask hands look
 * to a worker and passes its result to the caller's handler.
 */
#include "app/folder_space_question.h"

#include "core/common/file_system.h"
#include "core/common/system_info.h"

#include <cerrno>
#include <utility>

FolderSpaceQuestion::FolderSpaceQuestion(wxEvtHandler& window) : asked_(window) {}

FolderSpaceQuestion::answer_t FolderSpaceQuestion::look(const Core_Common::path_t& folder,
                                                        const needed_fn& needed) {
    answer_t answer;
    answer.folder_made = Core_Common::make_directories(folder);
    if (!answer.folder_made) {
        // errno is read straight after the failure, before another call can overwrite it.
        answer.make_error = errno;
        return answer;
    }
    answer.needed = needed ? needed() : 0;
    Core_Common::volume_info_t volume;
    // When nothing is needed the volume is not queried, and free_known stays false.
    if (answer.needed > 0 && Core_Common::get_volume_info(folder, volume)) {
        answer.free_known = true;
        answer.free_bytes = volume.free_bytes;
    }
    return answer;
}

bool FolderSpaceQuestion::ask(const Core_Common::path_t& folder, needed_fn needed, answer_handler answer) {
    // The folder and function are captured by value because the work outlives this call.
    return asked_.ask([folder, needed = std::move(needed)] { return look(folder, needed); },
                      [answer = std::move(answer)](answer_t& found) {
                          if (answer) answer(found);
                      });
}
