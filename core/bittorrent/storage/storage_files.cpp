// The operations of Storage that act on the whole set of a task's files on
// disk: unfinished suffixes, opening in batches, switching single files on
// and off, checks of what is on disk, finishing, closing and flushing.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/files/file_handle_pool.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/common/file_system.h"
#include "core/common/file_system_sync.h"
#include "core/common/folder_beneath.h"
#include "core/common/path.h"
#include "core/common/path_beneath.h"
#include "core/common/shell_helpers.h"
#include "core/common/string_utils.h"
#include "core/common/system_errors.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cerrno>

namespace Core_BitTorrent {

namespace {

using Core_Common::to_path;

bool file_exists(const std::wstring& path) { return Core_Common::is_regular_file(to_path(path)); }

bool path_exists(const std::wstring& path) {
    return file_exists(path) || Core_Common::is_directory(to_path(path));
}

std::wstring error_text(const boost::system::error_code& error) {
    return Core_Common::utf8_to_wide(error.message());
}

// Makes the folders of `relative` below `root` without following links;
// each element takes a descriptor for a moment, so a lack of them is waited
// out as for the data files. 0, or the errno value of the failure.
int make_folders_beneath(const Core_Common::path_t& root, const Core_Common::path_t& relative) {
    return FileHandlePool::instance().run_with_descriptors(
        [&] { return Core_Common::make_directories_beneath(root, relative) ? 0 : errno; });
}

}  // namespace

void Storage::report(std::function<void()> fn) {
    if (task_) on_gui_thread(std::move(fn));
}

void Storage::part_from_task() {
    stop_opening_files();
    sender_.close();
}

void Storage::set_files_encrypted(bool encrypted) {
    files_encrypted_ = encrypted;
    for (const auto& entry : files_) entry->set_files_encrypted(encrypted);
}

void Storage::on_gui_thread(std::function<void()> fn) {
    const Core_Common::TimerQueue* gui = Core_Common::TimerQueue::main();
    if (gui && !gui->on_owner_thread()) {
        sender_.post([fn = std::move(fn)] { fn(); }, "Storage::report");
    } else {
        fn();
    }
}

void Storage::mark_new_files(const std::vector<std::wstring>& paths) const {
    if (paths.empty() || !global_options().mark_downloaded_files) return;
    std::vector<Core_Common::path_t> marked;
    for (const std::wstring& path : paths) marked.push_back(to_path(path));
    // Marking is a courtesy to the desktop; a file system without it is fine.
    Core_Common::mark_downloaded_file(download_source_placeholder, marked);
}

void Storage::decide_unfinished_suffixes() {
    if (suffixes_decided_) return;
    if (Core_Common::is_directory(to_path(data_folder()))) {
        for (const auto& entry : files_) entry->sync_unfinished_suffix();
    } else {
        const bool suffix = global_options().unfinished_suffix;
        for (const auto& entry : files_) entry->set_unfinished(suffix && entry->size() != 0);
    }
    suffixes_decided_ = true;
}

files_survey_t Storage::survey_request() const {
    files_survey_t survey;
    survey.save_path = save_path_;
    survey.save_folder = files_.empty() ? std::wstring() : files_[0]->save_folder();
    survey.data_folder = data_folder();
    survey.paths = survey_paths();
    survey.files.resize(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        survey.files[i].length = files_[i]->size();
        survey.files[i].was_unfinished = files_[i]->is_unfinished();
    }
    return survey;
}

std::shared_ptr<const std::vector<std::wstring>> Storage::survey_paths() const {
    // Compared, not copied: an entry placed anew elsewhere since (its own
    // set_location) makes a list of its own.
    const auto stands = [this](const std::vector<std::wstring>& paths) {
        if (paths.size() != files_.size()) return false;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (paths[i] != files_[i]->full_path()) return false;
        }
        return true;
    };
    if (placed_paths_ && stands(*placed_paths_)) return placed_paths_;
    auto paths = std::make_shared<std::vector<std::wstring>>();
    paths->reserve(files_.size());
    for (const auto& entry : files_) paths->push_back(entry->full_path());
    return paths;
}

void Storage::make_survey_request_ahead() {
    survey_ahead_ = placed_ ? std::make_shared<files_survey_t>(survey_request()) : nullptr;
}

files_survey_t Storage::take_survey_request() {
    const std::shared_ptr<files_survey_t> ahead = std::move(survey_ahead_);
    if (!ahead || !placed_ || !placed_as(save_path_, placed_->generated_names) || ahead->save_path != save_path_) {
        return survey_request();
    }
    for (std::size_t i = 0; i < files_.size(); ++i) ahead->files[i].was_unfinished = files_[i]->is_unfinished();
    return std::move(*ahead);
}

void Storage::survey_files(files_survey_t& survey) {
    survey.data_folder_exists = Core_Common::is_directory(to_path(survey.data_folder));
    const bool suffix = global_options().unfinished_suffix;
    for (std::size_t i = 0; i < survey.files.size(); ++i) {
        file_on_disk_t& found = survey.files[i];
        const std::wstring& full_path = (*survey.paths)[i];
        const std::wstring unfinished_path = full_path + CFileEntry::unfinished_suffix;
        found.unfinished = survey.data_folder_exists
                               ? settle_unfinished_suffix(survey.save_folder, full_path, found.length,
                                                          found.was_unfinished)
                               : suffix && found.length != 0;
        const Core_Common::path_t path = to_path(found.unfinished ? unfinished_path : full_path);
        found.regular = Core_Common::get_file_stamp(path, found.stamp);
        found.unfinished_regular = Core_Common::is_regular_file(to_path(unfinished_path));
    }
}

bool Storage::survey_fits(const files_survey_t& survey) const {
    if (survey.save_path != save_path_ || survey.files.size() != files_.size() || !survey.paths ||
        survey.paths->size() != files_.size())
        return false;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if ((*survey.paths)[i] != files_[i]->full_path() || survey.files[i].length != files_[i]->size()) return false;
    }
    return true;
}

void Storage::apply_survey(const files_survey_t& survey) {
    for (std::size_t i = 0; i < files_.size(); ++i) files_[i]->set_unfinished(survey.files[i].unfinished);
    suffixes_decided_ = true;
}

Core_Common::path_t Storage::top_folder_name() const {
    return to_path(Core_Common::path_file_name(to_path(save_path_)));
}

bool Storage::open_file(std::uint32_t index, bool open_existing_only, bool for_write) {
    if (index >= files_.size()) return false;
    CFileEntry& entry = *files_[index];
    const auto guard = entry.hold();
    if (entry.skipped_for_holder()) return true;
    // No final path: the save path named no place inside its folder.
    if (entry.full_path().empty()) {
        entry.set_last_error(Core_Common::system_error_code(ENOENT));
        return false;
    }
    // Folders below the save folder are made without following links: a
    // link placed there fails the file instead of leading it out.
    const Core_Common::path_t root = to_path(entry.save_folder());
    if (!single_file_) {
        const Core_Common::path_t on_disk =
            Core_Common::path_join(top_folder_name(), to_path(entry.disk_relative_path()));
        // A folder the disk refuses to make (read-only, failing) fails the
        // file with that error: the open would only find no file there and
        // tell the user it was removed. A file only looked for may lack its
        // folder: it is then missing, as before.
        const int folder_error = make_folders_beneath(root, Core_Common::path_parent(on_disk));
        if (folder_error != 0 && !open_existing_only) {
            entry.set_last_error(Core_Common::system_error_code(folder_error));
            return false;
        }
    }
    if (Core_Common::path_has_trailing_separator(to_path(entry.full_path()))) {
        // A folder entry: its folder exists now, or opening it reports why.
        const int error =
            make_folders_beneath(root, Core_Common::path_join(top_folder_name(), to_path(entry.relative_path())));
        if (error == 0) return true;
        entry.set_last_error(Core_Common::system_error_code(error));
        return false;
    }
    // An empty file is created when missing and stays closed.
    if (entry.size() == 0) return entry.open_for_write();
    if (entry.is_open()) return true;
    entry.truncate_to_size();
    entry.set_open_existing_only(open_existing_only);
    return entry.reopen(for_write);
}

bool Storage::open_files(bool open_existing_only, const std::vector<std::uint32_t>& indices, disk_fault_t* fault,
                         bool for_write) {
    files_opened_ = true;
    const std::wstring folder = data_folder();
    // The folder the user chose is taken as it stands; the torrent's top
    // folder inside it must be a folder and no link.
    const Core_Common::path_t save_folder = Core_Common::path_parent(to_path(save_path_));
    Core_Common::make_directories(save_folder);
    bool made = true;
    boost::system::error_code error;
    if (single_file_) {
        made = Core_Common::is_directory(to_path(folder));
        if (!made) error = Core_Common::last_error_code();
    } else if (const int failure = make_folders_beneath(save_folder, top_folder_name())) {
        made = false;
        error = Core_Common::system_error_code(failure);
    }
    if (!made) {
        if (!files_.empty()) {
            const auto guard = files_[0]->hold();
            files_[0]->set_last_error(error);
            files_[0]->record_stamp({});
        }
        if (fault) *fault = fault_at(single_file_ ? folder : save_path_, error);
        report([this, folder, error] {
            task_->event_log().add_event_param2(event_data_folder_failed, L"FOLDER_NAME", folder, L"ERROR_MSG",
                                                error_text(error));
        });
        return false;
    }

    bool ok = true;
    std::vector<std::wstring> created;
    for (std::uint32_t index : indices) {
        if (index >= files_.size()) continue;
        CFileEntry& entry = *files_[index];
        const std::wstring disk_path = entry.disk_path();
        const bool existed = path_exists(disk_path);
        if (!open_file(index, open_existing_only, for_write)) {
            const bool ok_before = ok;
            ok = false;
            boost::system::error_code error;
            {
                const auto guard = entry.hold();
                error = entry.last_error();
            }
            // Every file that fails counts: the one named and how many more.
            if (fault && ok_before) {
                *fault = fault_at(disk_path, error);
            } else if (fault) {
                add_disk_fault(*fault, fault_at(disk_path, error));
            }
            const std::wstring message = error_text(error);
            const int code = open_existing_only ? event_file_open_failed_other : event_file_open_failed;
            report([this, disk_path, message, existed, code] {
                TaskEventLog& log = task_->event_log();
                log.debug_error(L"file_open error, file = " + Core_Common::path_native_string(to_path(disk_path)) +
                                L", msg = " + message);
                if (!existed) log.add_event_param2(code, L"FILE_NAME", disk_path, L"ERROR_MSG", message);
            });
        }
        if (!existed && path_exists(disk_path)) created.push_back(disk_path);
    }
    if (!created.empty()) {
        const std::wstring count = std::to_wstring(created.size());
        report([this, count] { task_->event_log().add_event_param(event_files_created, L"FILE_NUM", count); });
        mark_new_files(created);
    }
    return ok;
}

void Storage::restart_open_chain(bool batch_in_flight) {
    open_timer_.cancel();
    ++open_round_;
    batch_in_flight_ = batch_in_flight;
    next_to_open_ = 0;
}

bool Storage::open_all_files(bool open_existing_only, disk_fault_t* fault) {
    restart_open_chain(false);
    const std::vector<std::uint32_t> indices = next_batch();
    if (!open_files(open_existing_only, indices, fault)) return false;
    batch_opened(open_existing_only, indices.size());
    return true;
}

void Storage::start_files_in_background(std::shared_ptr<const files_survey_t> survey,
                                        const std::atomic<bool>* cancel, bool tolerate_failures,
                                        files_started_handler done) {
    restart_open_chain(true);
    run_file_work([this, survey = std::move(survey), cancel, tolerate_failures, done = std::move(done),
                   indices = next_batch(), round = open_round_] {
        disk_fault_t fault;
        const bool finished = finish_all_files(&fault, survey.get(), cancel);
        const bool opened = finished && open_files(false, indices, &fault);
        // A start that fails leaves no file open, as close_all_files would.
        if (!opened && !tolerate_failures) close_files_on_disk();
        on_gui_thread([this, done, count = indices.size(), round, finished, opened, tolerate_failures, fault] {
            if (round != open_round_) return;
            batch_in_flight_ = false;
            if (opened) {
                batch_opened(false, count);
            } else if (!tolerate_failures) {
                files_opened_ = false;
                suffixes_decided_ = false;
            }
            done(finished, opened, fault);
        });
    });
}

void Storage::open_next_batch(bool open_existing_only) {
    if (next_to_open_ >= files_.size() || batch_in_flight_) return;
    batch_in_flight_ = true;
    run_file_work([this, open_existing_only, indices = next_batch(), round = open_round_] {
        disk_fault_t fault;
        const bool opened = open_files(open_existing_only, indices, &fault);
        on_gui_thread([this, open_existing_only, count = indices.size(), round, opened, fault] {
            if (round != open_round_) return;
            batch_in_flight_ = false;
            if (opened) {
                batch_opened(open_existing_only, count);
            } else if (task_ && !open_existing_only) {
                // A later batch meets the disk like the first one: its
                // failure is the task's fault, and the chain ends.
                task_->on_file_error(fault);
            }
        });
    });
}

std::vector<std::uint32_t> Storage::next_batch() const {
    const auto count = static_cast<std::uint32_t>(files_.size());
    const std::uint32_t batch = std::min(count - std::min(count, next_to_open_), open_batch_size);
    std::vector<std::uint32_t> indices;
    for (std::uint32_t i = 0; i < batch; ++i) indices.push_back(next_to_open_ + i);
    return indices;
}

void Storage::batch_opened(bool open_existing_only, std::size_t count) {
    next_to_open_ += static_cast<std::uint32_t>(count);
    if (next_to_open_ < files_.size()) {
        open_timer_.set_timer(open_batch_interval_ms, false, "open all files",
                             boost::bind(&Storage::open_next_batch, this, open_existing_only));
    }
}

void Storage::set_file_priority(std::uint32_t index, std::int32_t priority) {
    if (index >= files_.size()) return;
    CFileEntry& entry = *files_[index];
    const std::int32_t old = entry.priority();
    entry.set_priority(priority);
    if (old == -1 && priority != -1) {
        // Opened on the storage thread after the task's queued work (a
        // running task's open must not hold the window's thread); a write
        // queued later finds it open, or opens it itself.
        if (files_opened_) run_file_work([this, index] { open_file(index, false); });
    } else if (old != -1 && priority == -1) {
        // Closed at once, unless a transfer holds the file: its close then
        // follows on the storage thread rather than hold the window's thread.
        const bool closed = entry.close_unless_busy();
        // Looking at the file and removing it is disk work; a file chosen
        // again (or opened) meanwhile is kept.
        if (!closed || entry.size() != 0) {
            run_file_work([&entry, closed] {
                if (!closed) entry.close();
                if (entry.size() != 0) entry.remove_if_empty_and_skipped();
            });
        }
    }
}

bool Storage::any_file_on_disk(const files_survey_t* survey) const {
    if (!survey) return any_file_in_place(place_request());
    if (!survey->data_folder_exists) return false;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i]->is_skipped() && survey->files[i].regular) return true;
    }
    return false;
}

files_place_t Storage::place_request() const {
    files_place_t place;
    place.data_folder = data_folder();
    for (const auto& entry : files_) {
        if (!entry->is_skipped()) place.paths.push_back(entry->disk_path());
    }
    return place;
}

bool Storage::any_file_in_place(const files_place_t& place) {
    if (!Core_Common::is_directory(to_path(place.data_folder))) return false;
    return std::any_of(place.paths.begin(), place.paths.end(), file_exists);
}

bool Storage::downloaded_file_missing(const files_survey_t* survey) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const CFileEntry& entry = *files_[i];
        if (entry.is_skipped() || entry.bytes_present() == 0) continue;
        if (survey ? !survey->files[i].regular : !file_exists(entry.disk_path())) return true;
    }
    return false;
}

bool Storage::files_changed_on_disk(const files_survey_t* survey) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        CFileEntry& entry = *files_[i];
        if (entry.is_skipped()) continue;
        const bool on_disk = survey ? survey->files[i].regular : file_exists(entry.disk_path());
        // Length and modification time to the nanosecond: data changed in
        // place within the second the file was closed, its length kept,
        // still counts as changed.
        const auto changed = [&] {
            return survey && !entry.is_open() ? entry.stamp_differs(survey->files[i].stamp)
                                              : entry.changed_on_disk();
        };
        if (entry.bytes_present() == 0) {
            if (on_disk && changed()) return true;
        } else if (!on_disk || changed()) {
            return true;
        }
    }
    return false;
}

void Storage::collect_changed_files(std::vector<std::int32_t>& changed, std::vector<std::int32_t>& missing,
                                    const files_survey_t* survey) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        CFileEntry& entry = *files_[i];
        if (entry.is_skipped() || entry.disk_path().empty() || entry.bytes_present() == 0) continue;
        const bool closed_and_surveyed = survey && !entry.is_open();
        if (survey ? !survey->files[i].regular : !file_exists(entry.disk_path())) {
            missing.push_back(entry.index());
        } else if (closed_and_surveyed ? entry.stamp_differs(survey->files[i].stamp) : entry.changed_on_disk()) {
            changed.push_back(entry.index());
        }
    }
}

bool Storage::finish_all_files(disk_fault_t* fault, const files_survey_t* survey,
                               const std::atomic<bool>* cancel) {
    bool ok = true;
    std::vector<std::wstring> finished;
    // Files of one folder follow each other: the folder is opened once for
    // all of them.
    Core_Common::FolderBeneath folder;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (cancel && *cancel) {
            ok = false;
            break;
        }
        const auto& entry = files_[i];
        // Only a complete file has anything to finish: the others cost no
        // look at the disk (a start of thousands of files comes here). An
        // empty file never carries the suffix; opening makes it.
        if (entry->size() == 0) continue;
        if (entry->bytes_present() != entry->size() && entry->bytes_present() != entry->span()) continue;
        if (survey && !entry->is_open()) {
            // Closed, under its final name, all its bytes and no more: not
            // cut, not renamed, no fault.
            const file_on_disk_t& found = survey->files[i];
            if (!found.unfinished && found.regular && found.stamp.size == entry->size()) continue;
        }
        // Only a file renamed now is new under its final name.
        const bool renaming = entry->is_unfinished();
        boost::system::error_code entry_error;
        entry->finish(entry_error, folder);
        if (entry_error) {
            // Every file that fails counts: the one named and how many more.
            if (fault && ok) {
                *fault = finish_fault(*entry, entry_error);
            } else if (fault) {
                add_disk_fault(*fault, finish_fault(*entry, entry_error));
            }
            ok = false;
        } else if (renaming && !entry->is_unfinished()) {
            finished.push_back(entry->full_path());
        }
    }
    mark_new_files(finished);
    return ok;
}

bool Storage::complete_files_final() const {
    // The files finish_all_files renames.
    return std::none_of(files_.begin(), files_.end(), [](const auto& entry) {
        return entry->size() != 0 && entry->is_unfinished() && entry->all_present();
    });
}

disk_fault_t Storage::finish_fault(const CFileEntry& entry, const boost::system::error_code& error) {
    // A name taken is told by the name; anything else by where the file lies.
    const std::wstring& path =
        disk_fault_reason(error) == disk_fault_name_taken ? entry.full_path() : entry.disk_path();
    return fault_at(path, error);
}

void Storage::stop_opening_files() {
    open_timer_.cancel();
    ++open_round_;
    batch_in_flight_ = false;
}

void Storage::close_files_on_disk() const {
    for (const auto& entry : files_) entry->close();
}

void Storage::close_all_files() {
    forget_open_files();
    close_files_on_disk();
}

void Storage::forget_open_files() {
    stop_opening_files();
    files_opened_ = false;
    suffixes_decided_ = false;
}

bool Storage::flush_all_files(disk_fault_t* fault) {
    // Many files written since their last flush are synced with one sync of
    // each file system they lie on: thousands of small files would wait for
    // a journal commit each. A few are synced one by one, which waits for
    // nothing else written to the file system.
    const auto unsynced = static_cast<std::size_t>(
        std::count_if(files_.begin(), files_.end(), [](const auto& entry) { return entry->holds_unsynced_data(); }));
    Core_Common::FileSystemSync sync;
    bool ok = true;
    for (const auto& entry : files_) {
        boost::system::error_code error;
        if (unsynced >= file_system_sync_from ? entry->flush(error, sync) : entry->flush(error)) continue;
        if (fault && ok) {
            *fault = fault_at(entry->disk_path(), error);
        } else if (fault) {
            add_disk_fault(*fault, fault_at(entry->disk_path(), error));
        }
        ok = false;
    }
    return ok;
}

void Storage::clear_file_errors() {
    for (const auto& entry : files_) entry->clear_last_error();
    forget_fault();
}

}  // namespace Core_BitTorrent
