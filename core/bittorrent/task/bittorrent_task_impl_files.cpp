// The task's own files on disk: deleting a stopped task's data (its files
// under the data folder, the folders they leave empty, the piece-part file,
// each named below the save folder through a descriptor opened beneath it,
// and on request the detail and .torrent files; on the storage thread after
// the task's work there, or at once once the program's end has that work
// done first), and storing a fetched .torrent as the task's file.
#include "core/bittorrent/task/bittorrent_task_impl.h"

#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/common/file_system.h"
#include "core/common/path_beneath.h"
#include "core/common/string_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Core_BitTorrent {

namespace {

std::wstring error_text(int error) { return Core_Common::utf8_to_wide(std::strerror(error)); }
std::wstring error_text() { return error_text(errno); }

// A folder that is not empty stays, and is no failure; nor is one gone.
bool folder_removed_or_in_use(int error) {
    return error == 0 || error == ENOTEMPTY || error == EEXIST || error == ENOENT;
}

// What a deletion removes, taken from the task on the GUI thread, so that
// the removal itself may run on the storage thread after the task's work.
struct task_files_removal_t {
    bool zero_sized_only = false;
    bool downloaded = false;
    bool detail_and_torrent = false;
    task_info_t info;
    std::vector<task_file_t> files;
    std::wstring part_path;
    std::wstring torrent_path;
    std::wstring detail_path;
};

// The disk work of a deletion (any thread): true when everything asked for
// went; what could not go is named in `failures`.
bool remove_task_files(const task_files_removal_t& removal, std::vector<std::wstring>& failures) {
    bool all_removed = true;
    auto failed = [&](const Core_Common::path_t& p, const std::wstring& why) {
        all_removed = false;
        failures.push_back(L"could not delete " + Core_Common::path_native_string(p) + L": " + why);
    };
    const bool downloaded = removal.downloaded;
    const bool zero_sized_only = removal.zero_sized_only;
    const task_info_t& info = removal.info;
    const std::vector<task_file_t>& files = removal.files;
    const bool single_file = info.stand_alone != 0;
    const Core_Common::path_t save_folder = Core_Common::to_path(info.save_folder);
    const Core_Common::path_t data_name = Core_Common::to_path(info.save_name);

    // Every file and folder is named below the save folder through a
    // descriptor of its folder opened beneath it: a link on the way (the
    // top folder or a folder in it swapped for a link to another place)
    // fails the removal instead of leading it there, and a link standing
    // for a file is removed itself.
    const auto outside = [](int error) { return error == ELOOP || error == EXDEV; };
    if (!info.save_folder.empty() && (single_file || !info.save_name.empty())) {
        for (const task_file_t& file : files) {
            const Core_Common::path_t name = Core_Common::to_path(file.relative_path + file.unfinished_suffix);
            const Core_Common::path_t relative = single_file ? name : Core_Common::path_join(data_name, name);
            const Core_Common::path_t p = Core_Common::path_join(save_folder, relative);
            struct stat st {};
            const int looked = Core_Common::stat_beneath(save_folder, relative, st);
            if (outside(looked)) {
                // Not the task's to delete, nor is the folder it lies in.
                if (downloaded || zero_sized_only) failed(p, L"it lies outside the task's folder");
                continue;
            }
            const bool remove = looked == 0 && (downloaded || (zero_sized_only && file.size != 0 &&
                                                              S_ISREG(st.st_mode) && st.st_size == 0));
            if (remove) {
                if (const int error = Core_Common::remove_beneath(save_folder, relative)) failed(p, error_text(error));
            }
            if (single_file) continue;
            // The folders the file leaves empty go, up to the data folder.
            Core_Common::path_t folder = Core_Common::path_parent(relative);
            const Core_Common::path_t thumbs = Core_Common::path_join(folder, Core_Common::to_path(L"Thumbs.db"));
            const int thumbs_error = Core_Common::remove_beneath(save_folder, thumbs);
            if (thumbs_error != 0 && thumbs_error != ENOENT && thumbs_error != ENOTDIR && thumbs_error != EISDIR)
                failed(Core_Common::path_join(save_folder, thumbs), error_text(thumbs_error));
            while (folder.text().size() > data_name.text().size()) {
                const int error = Core_Common::remove_folder_beneath(save_folder, folder);
                if (!folder_removed_or_in_use(error)) {
                    failed(Core_Common::path_join(save_folder, folder), error_text(error));
                }
                if (outside(error)) break;
                folder = Core_Common::path_parent(folder);
            }
        }
    }

    const std::wstring& part_path = removal.part_path;
    Core_Common::path_t part_relative;
    if (!part_path.empty() &&
        Core_Common::split_beneath(save_folder, Core_Common::to_path(part_path), part_relative)) {
        const int error = Core_Common::remove_beneath(save_folder, part_relative);
        if (error != 0 && error != ENOENT) failed(Core_Common::to_path(part_path), error_text(error));
    }
    if (!single_file && !info.save_name.empty()) {
        const int error = Core_Common::remove_folder_beneath(save_folder, data_name);
        if (!folder_removed_or_in_use(error)) failed(Core_Common::path_join(save_folder, data_name), error_text(error));
    }

    if (removal.detail_and_torrent) {
        const Core_Common::path_t torrent = Core_Common::to_path(removal.torrent_path);
        if (!removal.torrent_path.empty() && Core_Common::is_regular_file(torrent)) {
            if (Core_Common::is_read_only(torrent)) Core_Common::set_read_only(torrent, false);
            if (!Core_Common::remove_file(torrent)) failed(torrent, error_text());
        }
        const Core_Common::path_t detail = Core_Common::to_path(removal.detail_path);
        if (!removal.detail_path.empty() && !Core_Common::remove_file(detail)) failed(detail, error_text());
    }
    return all_removed;
}

}  // namespace

bool BitTorrentTaskImpl::delete_files(bool zero_sized_only, bool downloaded, bool detail_and_torrent) {
    if (state() != task_state_stop) {
        debug_error(L"Delete task but task is not in stop state... ");
        throw std::logic_error("the task's files are deleted only in STOP");
    }
    if (downloaded) {
        debug_info(L"BitTorrent task delete all downloaded files... ");
    } else if (zero_sized_only) {
        debug_info(L"BitTorrent task delete only zero sized downloaded files... ");
    }
    if (detail_and_torrent) debug_info(L"BitTorrent task delete detail and torrent file... ");

    auto removal = std::make_shared<task_files_removal_t>();
    removal->zero_sized_only = zero_sized_only;
    removal->downloaded = downloaded;
    removal->detail_and_torrent = detail_and_torrent;
    // Only what a check's end leaves alone is read: the names, sizes and
    // save location. A check handed over as the task goes owns the piece
    // table and the files' digests on its own thread until its end, which
    // the removal follows (below).
    const Storage& files = piece_manage().storage();
    removal->info.save_folder = save_folder();
    removal->info.save_name = save_name();
    removal->info.stand_alone = files.single_file() ? 1 : 0;
    removal->files.resize(files.file_count());
    for (std::size_t i = 0; i < files.file_count(); ++i) {
        const CFileEntry& entry = files.file(i);
        task_file_t& row = removal->files[i];
        row.relative_path = entry.relative_path();
        if (entry.is_unfinished()) row.unfinished_suffix = CFileEntry::unfinished_suffix;
        row.size = entry.size();
    }
    removal->part_path = piece_part_path();
    removal->torrent_path = torrent_path();
    removal->detail_path = detail_file_path();

    bool all_removed = true;
    // The removal is disk work, the storage thread's: it goes there behind
    // the task's work still queued (a save of its detail file, the opens of
    // a change) and the end of a check handed over, which would write the
    // files again. What could not go is told to the task if it is still
    // there. Once the program's end had that work done (finish_queued_work)
    // the files go here, and the answer tells what happened to them.
    Storage& layout = piece_manage().storage();
    const bool queued = !queued_work_finished_ && piece_manage().queue_after_task_work([removal, &layout] {
        auto failures = std::make_shared<std::vector<std::wstring>>();
        if (remove_task_files(*removal, *failures)) return;
        layout.report([&layout, failures] {
            for (const std::wstring& line : *failures) layout.task()->event_log().debug_error(line);
        });
    });
    if (!queued) {
        std::vector<std::wstring> failures;
        all_removed = remove_task_files(*removal, failures);
        for (const std::wstring& line : failures) debug_error(line);
    }

    if (detail_and_torrent) {
        forget_peer_list();
    } else if (downloaded && has_metadata() && !piece_manage().hash_running()) {
        // The detail file stays: it must no longer claim the deleted data.
        // (A check still out saves it at its end asking for the check
        // again, which finds the data gone.)
        piece_manage().reset_all_missing();
        BitTorrentTask::task_detail_file_save();
    }
    return all_removed;
}

void BitTorrentTaskImpl::finish_queued_work() {
    piece_manage().finish_queued_work();
    queued_work_finished_ = true;
}

bool BitTorrentTaskImpl::store_torrent_file(const std::wstring& path) {
    if (!torrent_path().empty() || torrent_content().empty() || path.empty()) return false;
    const Core_Common::path_t file = Core_Common::to_path(path);
    if (!Core_Common::write_file(file, false, torrent_content())) {
        debug_error(L"could not store the torrent as " + path + L": " + error_text());
        return false;
    }
    set_torrent_path(path);
    set_detail_file_path(Core_Common::path_native_string(Core_Common::path_replace_extension(file, L".xml")));
    return true;
}

}  // namespace Core_BitTorrent
