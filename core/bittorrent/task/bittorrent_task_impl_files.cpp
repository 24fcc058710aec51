// The task's own files on disk: deleting a stopped task's data (its files
// under the data folder, the folders they leave empty, the piece-part file,
// and on request the detail and .torrent files), and storing a fetched
// .torrent as the task's file.
#include "core/bittorrent/task/bittorrent_task_impl.h"

#include "core/bittorrent/pieces/piece_manage.h"
#include "core/common/file_system.h"
#include "core/common/string_utils.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Core_BitTorrent {

namespace {

namespace fs = std::filesystem;

fs::path fs_path(const Core_Common::path_t& p) { return fs::path(Core_Common::wide_to_utf8(p.text())); }

// The path with its links resolved as far as it exists.
fs::path resolved(const Core_Common::path_t& p) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(fs_path(p), error);
    return error ? fs_path(p).lexically_normal() : out;
}

// Whether the folder of p (links resolved) lies within root (resolved).
bool folder_inside(const Core_Common::path_t& p, const fs::path& root) {
    const fs::path folder = resolved(Core_Common::to_path(Core_Common::path_parent_string(p)));
    auto r = root.begin();
    auto f = folder.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // the trailing separator of a folder
        if (f == folder.end() || *r != *f) return false;
    }
    return true;
}

std::wstring error_text() { return Core_Common::utf8_to_wide(std::strerror(errno)); }

// A folder that is not empty stays, and is no failure.
bool folder_removed_or_in_use(const Core_Common::path_t& folder) {
    return Core_Common::remove_directory(folder) || errno == ENOTEMPTY || errno == EEXIST;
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

    bool all_removed = true;
    auto failed = [&](const Core_Common::path_t& p, const std::wstring& why) {
        all_removed = false;
        debug_error(L"could not delete " + Core_Common::path_native_string(p) + L": " + why);
    };

    task_info_t info;
    get_task_info(info);
    std::vector<task_file_t> files;
    get_file_list(files);
    const bool single_file = info.stand_alone != 0;
    const Core_Common::path_t save_folder = Core_Common::to_path(info.save_folder);
    const Core_Common::path_t data_folder =
        single_file ? save_folder : Core_Common::path_join(save_folder, Core_Common::to_path(info.save_name));
    const fs::path data_root = resolved(data_folder);

    if (!info.save_folder.empty() && (single_file || !info.save_name.empty())) {
        for (const task_file_t& file : files) {
            const Core_Common::path_t p =
                Core_Common::path_join(data_folder, Core_Common::to_path(file.relative_path + file.unfinished_suffix));
            // A file reached through a link to another place is not the
            // task's to delete, nor is the folder it lies in.
            if (!folder_inside(p, data_root)) {
                if (Core_Common::is_regular_file(p) && (downloaded || zero_sized_only))
                    failed(p, L"it lies outside the task's folder");
                continue;
            }
            bool remove = downloaded;
            if (!remove && zero_sized_only && file.size != 0 && Core_Common::is_regular_file(p)) {
                std::uint64_t size = 0;
                remove = Core_Common::get_file_size(p, size) && size == 0;
            }
            if (remove && !Core_Common::remove_file(p)) failed(p, error_text());
            if (single_file) continue;
            // The folders the file leaves empty go, up to the data folder.
            Core_Common::path_t folder = Core_Common::to_path(Core_Common::path_parent_string(p));
            const Core_Common::path_t thumbs = Core_Common::path_join(folder, Core_Common::to_path(L"Thumbs.db"));
            if (Core_Common::is_regular_file(thumbs) && !Core_Common::remove_file(thumbs)) failed(thumbs, error_text());
            while (folder.text().size() > data_folder.text().size() && folder_inside(folder, data_root)) {
                if (!folder_removed_or_in_use(folder)) failed(folder, error_text());
                folder = Core_Common::to_path(Core_Common::path_parent_string(folder));
            }
        }
    }

    const std::wstring part_path = piece_part_path();
    if (!part_path.empty() && Core_Common::is_regular_file(Core_Common::to_path(part_path)) &&
        !Core_Common::remove_file(Core_Common::to_path(part_path))) {
        failed(Core_Common::to_path(part_path), error_text());
    }
    if (!single_file && !info.save_name.empty() && !folder_removed_or_in_use(data_folder))
        failed(data_folder, error_text());

    if (detail_and_torrent) {
        const Core_Common::path_t torrent = Core_Common::to_path(torrent_path());
        if (!torrent_path().empty() && Core_Common::is_regular_file(torrent)) {
            if (Core_Common::is_read_only(torrent)) Core_Common::set_read_only(torrent, false);
            if (!Core_Common::remove_file(torrent)) failed(torrent, error_text());
        }
        const Core_Common::path_t detail = Core_Common::to_path(detail_file_path());
        if (!detail_file_path().empty() && !Core_Common::remove_file(detail)) failed(detail, error_text());
        forget_peer_list();
    } else if (downloaded && has_metadata()) {
        // The detail file stays: it must no longer claim the deleted data.
        piece_manage().reset_all_missing();
        BitTorrentTask::task_detail_file_save();
    }
    return all_removed;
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
