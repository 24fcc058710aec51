#include "core/bittorrent/storage/finished_file_mover.h"

#include "core/bittorrent/storage/storage.h"
#include "core/common/file_system.h"
#include "core/common/path_beneath.h"
#include "core/common/system_errors.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cerrno>

namespace Core_BitTorrent {

using Core_Common::path_t;

namespace {

// A name or relative path from the task that stays below the folder it is
// joined to: not empty, not absolute, and no "." or ".." element.
bool stays_below(const std::wstring& relative) {
    std::vector<std::wstring> elements;
    Core_Common::path_elements(path_t(relative), elements);
    if (elements.empty()) return false;
    return std::none_of(elements.begin(), elements.end(),
                        [](const std::wstring& e) { return e.empty() || e == L"/" || e == L"." || e == L".."; });
}

bool is_plain_name(const std::wstring& name) {
    return stays_below(name) && name.find_first_of(L"/\\") == std::wstring::npos;
}

// How many folders lie between a file's relative path and its top folder,
// the top folder included ("a/b/c" -> 3: a/b, a and the top).
std::size_t folder_levels(const std::wstring& relative) {
    std::vector<std::wstring> elements;
    Core_Common::path_elements(path_t(relative), elements);
    return elements.size();
}

}  // namespace

FinishedFileMover::FinishedFileMover(FinishedFileMoverCallback* task) : task_(task) {}

FinishedFileMover::~FinishedFileMover() { stop(); }

void FinishedFileMover::start() {
    thread_.join();
    save_folder_ = path_t(task_->save_folder());
    save_name_ = task_->save_name();
    target_ = task_->move_target();
    const Storage& storage = task_->storage();
    single_file_ = storage.single_file();
    complete_files_.clear();
    for (std::size_t k = 0; k < storage.file_count(); ++k) {
        const CFileEntry& entry = storage.file(k);
        if (entry.progress_percent() == 100) complete_files_.push_back({entry.relative_path(), entry.size()});
    }
    error_.clear();
    moved_ = false;
    progress_ = 0;
    bytes_to_copy_ = 0;
    bytes_copied_ = 0;
    // Set here rather than on the thread, so a stop that comes before the
    // thread runs is not lost and the move counts as running at once.
    result_ = result_moved;
    cancel_ = false;
    running_ = true;
    thread_.start([this] { run(); }, thread_name, Core_Common::thread_helper::below_normal);
}

void FinishedFileMover::stop() {
    cancel_ = true;
    thread_.join();
}

void FinishedFileMover::run() {
    move_files();
    sender_.post(boost::bind(&FinishedFileMover::on_file_move_finished, this), "on_file_move_finished");
    running_ = false;
}

void FinishedFileMover::move_files() {
    if (Core_Common::path_is_empty(target_)) return;
    // The name and the files' paths come from a torrent: none of them may
    // lead out of the folders they are joined to.
    bool names_ok = is_plain_name(save_name_);
    for (const move_file_t& file : complete_files_) {
        names_ok = names_ok && (single_file_ || stays_below(file.relative_path));
    }
    if (!names_ok) {
        fail(EINVAL);
        return;
    }
    const path_t data = Core_Common::path_join(save_folder_, path_t(save_name_));
    const path_t target_data = Core_Common::path_join(target_, path_t(save_name_));
    path_t data_normal = data, target_normal = target_data;
    Core_Common::path_normalize(data_normal);
    Core_Common::path_normalize(target_normal);
    if (Core_Common::path_text_equal(data_normal, target_normal)) {
        // Already where it should go.
        moved_ = true;
        return;
    }

    Core_Common::volume_info_t source_volume, target_volume;
    if (!query_volume(save_folder_, source_volume) || !query_volume(target_, target_volume)) {
        fail(Core_Common::last_error_value());
        return;
    }
    // The download is named below its folder, and the copies below the
    // target, through descriptors of their folders: a link swapped in for
    // the download, its top folder or a folder in it never carries the move
    // (or the removal of the sources) elsewhere.
    const path_t name(save_name_);
    if (source_volume.device_id == target_volume.device_id) {
        if (move_one(name)) {
            moved_ = true;
            return;
        }
        // One device number, yet two mounts (a bind mount): copy instead.
        if (error_.value() != EXDEV) return;
        error_.clear();
        result_ = result_moved;
    }
    copy_files(name, target_volume.free_bytes);
}

void FinishedFileMover::copy_files(const path_t& name, std::uint64_t free_bytes) {
    std::uint64_t total = 0;
    for (const move_file_t& file : complete_files_) total += file.size;
    bytes_to_copy_ = total;
    bytes_copied_ = 0;
    if (free_bytes < total) {
        fail(Core_Common::errno_from_windows_error(Core_Common::win_error_disk_full));
        return;
    }
    std::vector<move_file_t> copied;
    for (const move_file_t& file : complete_files_) {
        if (!copy_one(single_file_ ? name : Core_Common::path_join(name, path_t(file.relative_path)))) {
            // The copies made so far stay, and so do all the sources.
            result_ = cancel_ ? result_cancelled : result_failed;
            return;
        }
        bytes_copied_ += file.size;
        copied.push_back(file);
    }
    remove_sources(name, copied);
    moved_ = true;
}

bool FinishedFileMover::move_one(const path_t& name) {
    progress_ = 0;
    // The target folder is the user's, taken as it stands.
    if (!Core_Common::make_directories(target_)) return fail(errno);
    // Never over an existing file or folder, which rename(2) would replace.
    if (const int error = Core_Common::move_beneath(save_folder_, name, target_, name, true)) return fail(error);
    progress_ = 1000;
    return true;
}

bool FinishedFileMover::copy_one(const path_t& relative) {
    // The progress stays the share of all copies; the copy tells it anew
    // before its first piece.
    if (!Core_Common::make_directories(target_)) return fail(errno);
    const path_t folder = Core_Common::path_parent(relative);
    if (!Core_Common::path_is_empty(folder) && !Core_Common::make_directories_beneath(target_, folder)) {
        return fail(errno);
    }
    const auto progress = [this](std::uint64_t transferred) { return on_copy_progress(transferred); };
    const bool copied = Core_Common::copy_file_new_beneath(target_, relative, save_folder_, relative, progress);
    return copied || fail(errno);
}

bool FinishedFileMover::on_copy_progress(std::uint64_t transferred) {
    const std::uint64_t total = bytes_to_copy_;
    const std::uint64_t permille = total == 0 ? 1000 : (bytes_copied_ + transferred) * 1000 / total;
    progress_ = static_cast<int>(std::min<std::uint64_t>(permille, copy_progress_limit));
    return !cancel_;
}

void FinishedFileMover::remove_sources(const path_t& name, const std::vector<move_file_t>& copied) const {
    for (const move_file_t& file : copied) {
        const path_t source = single_file_ ? name : Core_Common::path_join(name, path_t(file.relative_path));
        Core_Common::remove_beneath(save_folder_, source);
        if (single_file_) continue;
        // The folders the file leaves empty go too, up to the top folder and
        // never above it.
        path_t folder = Core_Common::path_parent(source);
        for (std::size_t level = folder_levels(file.relative_path); level > 0; --level) {
            Core_Common::remove_beneath(save_folder_, Core_Common::path_join(folder, path_t(thumbnail_cache_name)));
            const int error = Core_Common::remove_folder_beneath(save_folder_, folder);
            if (error != 0 && error != ENOENT) break;
            folder = Core_Common::path_parent(folder);
        }
    }
}

bool FinishedFileMover::fail(int errno_value) {
    result_ = result_failed;
    if (errno_value == 0) errno_value = EIO;  // a failure never reads as success
    if (errno_value != Core_Common::errno_from_windows_error(Core_Common::win_error_request_aborted)) {
        error_ = Core_Common::system_error_code(errno_value);
    }
    return false;
}

bool FinishedFileMover::query_volume(const path_t& path, Core_Common::volume_info_t& out) const {
    return Core_Common::get_volume_info(path, out);
}

void FinishedFileMover::on_file_move_finished() {
    if (error_) task_->set_finish_error(error_);
    if (moved_) task_->set_save_folder(Core_Common::path_native_string(target_));
    task_->on_internal_event(internal_event_file_move_finished);
}

}  // namespace Core_BitTorrent
