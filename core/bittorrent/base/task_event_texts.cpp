/*
 * Maps event codes to English sentences through one switch, without state. Once installed as the
 * event log's text function it is called for each event added, and the log then replaces the
 * ${NAME} parts in the returned copy. The names here must therefore match, letter for letter,
 * those the adding code passes; one that no parameter matches stays visible in the text.
 */
#include "core/bittorrent/base/task_event_texts.h"

#include "core/bittorrent/base/task_event_log.h"

namespace Core_BitTorrent {

std::wstring english_event_text(int code) {
    switch (code) {
        case event_debug_info:
        case event_debug_warning:
        // The three debug codes share a text that is only the parameter: add_debug passes "[DEBUG]
        // " plus the line as CONTENT, so that becomes the whole text and the level shows in the
        // code alone.
        case event_debug_error: return L"${CONTENT}";
        case event_torrent_load: return L"The torrent file ${FILE_NAME} is loaded.";
        case event_torrent_load_failed: return L"The torrent could not be loaded, or its piece data is unusable.";
        case event_torrent_fetch_started: return L"Fetching the torrent.";
        case event_torrent_fetched: return L"The torrent has arrived.";
        case event_torrent_fetch_stopped: return L"Fetching the torrent stopped.";
        case event_task_started: return L"The task started.";
        case event_task_stopped: return L"The task stopped.";
        case event_hash_check_started: return L"Checking the data on disk.";
        case event_hash_check_ended:
            return L"The data check ended: ${RECOVERED_BYTE} bytes found good, ${DROPPED_BYTE} bytes dropped.";
        case event_file_completed: return L"Finished the file ${FILE_NAME}.";
        case event_download_finished: return L"The download finished.";
        case event_seeding_goal_reached:
            // add_event_param3 files under this code whatever it is given, so its callers must
            // pass exactly these three names.
            return L"The seeding goal is reached (seeded ${SEEDING_TIME}, ${SEED_NUM} seeds, share ratio "
                   L"${SHARE_RATIO}): the task stops.";
        case event_files_created: return L"${FILE_NUM} files were created.";
        case event_file_open_failed:
        // Both codes read the same, so only the event's code tells them apart.
        case event_file_open_failed_other: return L"The new file ${FILE_NAME} could not be opened: ${ERROR_MSG}";
        case event_file_error_stop: return L"The file ${FILE_NAME} failed (${ERROR_MSG}): the task stops.";
        case event_data_folder_failed: return L"The folder ${FOLDER_NAME} could not be created: ${ERROR_MSG}";
        case event_save_folder_unusable: return L"The save folder ${FOLDER_NAME} cannot be used: ${ERROR_MSG}";
        case event_finish_files_failed: return L"Finishing the files failed: ${ERROR_MSG}";
        case event_hash_check_data_found: return L"Data was found before the task ever ran: it is checked.";
        case event_hash_check_location_changed: return L"The save location changed: the data is checked.";
        case event_files_changed: return L"Files changed on disk: they are checked after the download.";
        case event_hash_check_files_changed: return L"Files changed on disk: the data is checked.";
        case event_hash_check_after_download: return L"The data is checked after the download.";
        case event_hash_check_skipped: return L"The data check is skipped.";
        case event_peers_received: return L"${PEER_NUM} peers received.";
        case event_peers_received_other: return L"${PEER_NUM} peers received from another source.";
        case event_piece_verify_failed:
            // Unlike the byte counts of the ended data check, DROP_SIZE gets no unit here, so its
            // value has to bring one.
            return L"Piece ${PIECE_INDEX} failed its check: ${DROP_SIZE} dropped.";
        case event_task_manager: return L"The task manager acted on the task.";
        case event_move_started: return L"Moving the finished files to ${PATH}.";
        case event_move_succeeded: return L"The finished files were moved.";
        case event_move_failed: return L"Moving the finished files failed: ${ERROR_MSG}";
        case event_move_third_result: return L"Moving the finished files was cancelled.";
        case event_announce_finished: return L"An announce finished.";
        // Unlisted codes, 7 or 24 for instance, give an empty text; the log still keeps such an
        // event with its time and code.
        default: return {};
    }
}

}  // namespace Core_BitTorrent
