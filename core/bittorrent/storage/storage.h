#pragma once
// The file layout of one BitTorrent task. A torrent describes one stream of
// bytes (every piece one after the other) stored as one or more files; the
// Storage knows that mapping. It builds the file entries from the decoded
// torrent or from the detail file's "FileList" element, names every file on
// disk below the save folder, splits stream ranges into per-file pieces,
// reads and writes such ranges, counts the bytes present per file, answers
// priority questions about ranges, and opens, finishes and closes the whole
// set of files.
//
// Names from a torrent never leave the data folder: path components that
// are empty, "." or ".." are dropped (the file keeps its place in the stream,
// so every later file keeps its offset), characters the names may not hold
// are replaced, and a component too long for the file system is shortened
// keeping its extension.
//
// Everything runs on the GUI thread except `read_range`, `write_range` and
// `flush_written`, which the storage thread also calls; those only read the
// list of entries, which stays unchanged while the task runs, and each entry
// locks its own file. Events they raise on another thread reach the task's
// log through a message to the GUI thread.
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client_list.h"
#include "core/common/message_sender.h"
#include "core/common/string_utils.h"
#include "core/common/timer_queue.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
class xml_node_t;
}  // namespace Core_Common

namespace Core_BitTorrent {

class StorageCallback;

// One entry's file as a start finds it on disk, looked at once off the GUI
// thread (Storage::survey_files): its unfinished-suffix decision, then what
// lies at the path that decision gives, and at its unfinished name.
struct file_on_disk_t {
    // Taken from the entry on the GUI thread (its full path: the survey's
    // `paths`).
    std::uint64_t length = 0;
    bool was_unfinished = false;  // the entry's decision so far
    // Found.
    bool unfinished = false;
    bool regular = false;             // a regular file at the disk path, and
    Core_Common::file_stamp_t stamp;  // its length and modification time, zero for none
    bool unfinished_regular = false;  // a regular file at the unfinished name
};

// The survey of every entry under one save path.
struct files_survey_t {
    std::wstring save_path;
    std::wstring save_folder;  // the entries' save_folder()
    std::wstring data_folder;
    bool data_folder_exists = false;
    // Each entry's full path. Never changed once made: the layout hands the
    // same list to every survey while its entries stay where they were
    // placed, instead of copying thousands of paths for each.
    std::shared_ptr<const std::vector<std::wstring>> paths;
    std::vector<file_on_disk_t> files;
};

// Where a task's wanted files lie, as any_file_on_disk looks for them, taken
// on the GUI thread without touching the disk: a save location the task
// leaves is looked at later, off that thread (Storage::any_file_in_place).
struct files_place_t {
    std::wstring data_folder;
    std::vector<std::wstring> paths;  // each wanted file's disk path
};

// One piece of a stream range inside one file.
struct file_span_t {
    std::int32_t file_index = 0;
    std::uint64_t offset = 0;  // within the file
    std::uint64_t length = 0;

    friend bool operator==(const file_span_t&, const file_span_t&) = default;
};

class Storage {
public:
    // Entries opened at once by `open_all_files` and by every later batch.
    static constexpr std::uint32_t open_batch_size = 50;
    static constexpr std::uint32_t open_batch_interval_ms = 500;
    // The source every newly created file is marked with.
    static constexpr const wchar_t* download_source_placeholder = L"http://localhost/";

    // task may be null (a layout that only maps ranges).
    explicit Storage(StorageCallback* task);
    virtual ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // --- Building the list -------------------------------------------------

    // Most files and most path elements per file a torrent may have:
    // laying out more would hold the GUI thread for seconds.
    static constexpr std::size_t max_file_count = 100000;
    static constexpr std::size_t max_path_elements = 256;

    // Rebuilds name and entries from the info dictionary. False (and no
    // entries) for a torrent without a usable name, without any file, with
    // a negative or overflowing length, or with more files or deeper paths
    // than the limits above. The plain (not UTF-8) names are decoded in
    // code_page (the one the torrent's text encoding selects), in one pass
    // over a list of thousands; the name must be usable in the default code
    // page as well.
    bool load_from_torrent(const Core_Common::bencode_tree_t& torrent,
                           unsigned code_page = Core_Common::code_page_ansi);
    // Takes the name and entries another layout built (load_from_torrent or
    // load_file_list of a layout without a task, made on any thread) as
    // this layout's own, as if it had built them here; the other is left
    // without entries. Their sources' lists come with them.
    void take_entries_of(Storage& built);
    // Stores the save path (the file of a single-file torrent, else the top
    // folder) and renames every entry below it. This is where every file's
    // final path is made, so the whole tree is held below the save path's
    // folder here: a save path whose last element is not one plain name is
    // not used (no entry gets a path), and an entry whose relative path
    // would leave the data folder is given a generated name. Entries placed
    // under the same path the same way already (nothing about them changed
    // since, or they were taken over placed) keep their paths: making them
    // again would give the very same ones, and a torrent may have thousands.
    void set_save_path(const std::wstring& path);
    // Entries given their final path by this layout's set_save_path so far.
    std::uint64_t entries_placed() const { return entries_placed_; }
    // The parent of the save path for a single-file torrent, else the save
    // path itself.
    std::wstring data_folder() const;
    std::uint64_t total_length() const;
    // Deletes every entry.
    void clear();

    // --- Ranges --------------------------------------------------------------

    // The pieces of [offset, offset + length) per file, in stream order; a
    // range the entries do not cover is a programming error (crash).
    std::vector<file_span_t> map_range(std::uint64_t offset, std::uint64_t length) const;
    // The first padding stretch the range touches, as a stream offset and
    // length.
    bool find_padding_in_range(std::uint64_t offset, std::uint32_t length, std::uint64_t& padding_offset,
                               std::uint32_t& padding_length) const;
    // Open closed files on the way (reading never creates one); true only
    // when every touched file was usable and every piece transferred.
    // all_skipped tells whether every touched file is skipped.
    // A transfer that failed in a file notes that file's fault (see
    // take_fault).
    bool read_range(char* buffer, std::uint64_t offset, std::uint32_t length, bool verify, bool& all_skipped);
    bool write_range(const char* data, std::uint64_t offset, std::uint32_t length, bool verify);
    // The fault of the first read or write that failed since the last take
    // (any thread), with the index of its file: the failed work's own
    // error, carried back to whoever meets its failure. False when none.
    bool take_fault(disk_fault_t& fault, std::size_t& file);
    void forget_fault();
    // Flushes each file the range touches that took `threshold` bytes or more
    // since its last flush (CFileEntry::flush_written).
    void flush_written(std::uint64_t offset, std::uint32_t length, std::uint64_t threshold);

    // Present-byte accounting of the wanted files the range touches;
    // completed files are listed and finished (through run_file_work).
    void add_downloaded(std::uint64_t offset, std::uint64_t length, std::vector<std::int32_t>& finished);
    void remove_downloaded(std::uint64_t offset, std::uint64_t length);

    std::int32_t get_file_priority(std::int32_t index) const;
    // -1 when the range touches no file.
    std::int32_t max_priority_in_range(std::uint64_t offset, std::uint64_t length) const;
    // No touched file is skipped (true for an empty range).
    bool range_all_wanted(std::uint64_t offset, std::uint64_t length) const;
    // Every touched file is skipped (true for an empty range).
    bool range_all_skipped(std::uint64_t offset, std::uint64_t length) const;

    // --- The detail file's "FileList" element ------------------------------

    bool save_file_list(Core_Common::xml_node_t& parent);
    // The two halves of save_file_list: the element with the layout's own
    // attributes, then one entry per file, which looks at each closed file's
    // modification time on disk. While the task runs the entries are filled
    // on the storage thread: `priorities` (file_priorities(), taken on the
    // GUI thread) stand for the one value of an entry the GUI thread changes
    // then; everything else the list holds stays unchanged while it runs.
    Core_Common::xml_node_t* add_file_list(Core_Common::xml_node_t& parent) const;
    // A closed file's stamp left for another thread (fill_file_list with
    // `later`): the file's place when the list was filled, and the nodes
    // that take the stamp (the entry's, and its padding's when it has one).
    struct stamp_look_t {
        std::wstring path;
        Core_Common::xml_node_t* node = nullptr;
        Core_Common::xml_node_t* padding = nullptr;
    };
    // With `later`, a closed file is not looked at: its entry holds zeros
    // in the stamp's attributes and its look is added to `later`, so that a
    // stopped task's list is taken on the GUI thread whole but for the disk.
    // Whether a file is open, and an open file's stamp, are what its last
    // transfer published (CFileEntry::shown_state): with `later` the GUI
    // thread never waits for a transfer under way.
    void fill_file_list(Core_Common::xml_node_t& list, const std::vector<std::int32_t>& priorities,
                        std::vector<stamp_look_t>* later = nullptr) const;
    // Looks at the files and writes their stamps into their nodes (any
    // thread).
    static void fill_stamps(const std::vector<stamp_look_t>& looks);
    std::vector<std::int32_t> file_priorities() const;
    // False when an entry's "StartAt" does not continue the ones before it;
    // the list is then empty and the caller builds it from the torrent.
    bool load_file_list(const Core_Common::xml_node_t& parent);

    // --- The set of files on disk --------------------------------------------

    // Decides every entry's unfinished suffix once per save path.
    void decide_unfinished_suffixes();
    // The suffix decisions and the look at every file a start needs, made
    // once for the current save path without touching any entry: the disk
    // work of decide_unfinished_suffixes (its tidying included) and of the
    // checks below. The request takes the entries' paths (the list made as
    // they were placed) and sizes on the GUI thread; survey_files does the
    // disk work on any thread.
    files_survey_t survey_request() const;
    // The request for the entries as placed now, made ahead by the thread
    // that laid them out and placed them (a layout without a task), for the
    // first survey of the task that takes them over (take_entries_of).
    void make_survey_request_ahead();
    // The request made ahead while the entries still stand where it was
    // made for (their suffix decisions so far taken now), else a new one:
    // either way what survey_request gives.
    files_survey_t take_survey_request();
    static void survey_files(files_survey_t& survey);
    // Whether a survey was made for the entries as they stand now (the same
    // save path, paths and sizes).
    bool survey_fits(const files_survey_t& survey) const;
    // Takes a fitting survey's suffix decisions as decide_unfinished_suffixes
    // would have made them.
    void apply_survey(const files_survey_t& survey);
    // Opens the first batch at once (its failure is the answer) and the
    // rest in batches on the timer. A later batch is disk work of its own
    // (run_file_work: on the storage thread while the task runs), one at a
    // time: the timer for the next one is armed once the last one's outcome
    // is back on the GUI thread, so a tick of the GUI thread only hands a
    // batch over, whatever it costs the disk. A failed batch ends the chain
    // and its fault goes to the task (StorageCallback::on_file_error). The
    // first failure's fault (the folder or file, its error) goes to `fault`.
    bool open_all_files(bool open_existing_only, disk_fault_t* fault = nullptr);
    // The same start of the files with none of it on the GUI thread: the
    // complete files are finished (finish_all_files, with the survey and
    // `cancel`) and the first batch opened as disk work, and `done` gets the
    // outcome on the GUI thread (finished: the finishing went through;
    // opened: the first batch too; the first fault). The later batches then
    // follow as after open_all_files; a failed start closes what it opened
    // (on the storage thread). A close or another open meanwhile drops the
    // outcome. With tolerate_failures a failed start keeps what it opened
    // and ends the chain, as open_all_files leaves it (a check of the data
    // reads what there is).
    using files_started_handler = std::function<void(bool finished, bool opened, const disk_fault_t& fault)>;
    void start_files_in_background(std::shared_ptr<const files_survey_t> survey, const std::atomic<bool>* cancel,
                                   bool tolerate_failures, files_started_handler done);
    void open_next_batch(bool open_existing_only);
    // for_write: a write into the files' data follows at once, and they are
    // opened read-write straight away (CFileEntry::reopen).
    bool open_files(bool open_existing_only, const std::vector<std::uint32_t>& indices,
                    disk_fault_t* fault = nullptr, bool for_write = false);
    bool open_file(std::uint32_t index, bool open_existing_only, bool for_write = false);
    // Switching a file on opens it (while the set is open) as file work of
    // the storage thread; switching it off closes it and removes it there
    // when it is still empty.
    void set_file_priority(std::uint32_t index, std::int32_t priority);
    // These look at the disk, or take what a fitting survey (applied) found.
    bool any_file_on_disk(const files_survey_t* survey = nullptr) const;
    // The wanted files' place as it stands, and whether any of them lies
    // there (any thread): any_file_on_disk without a survey, in two halves.
    files_place_t place_request() const;
    static bool any_file_in_place(const files_place_t& place);
    bool downloaded_file_missing(const files_survey_t* survey = nullptr) const;
    bool files_changed_on_disk(const files_survey_t* survey = nullptr);
    void collect_changed_files(std::vector<std::int32_t>& changed, std::vector<std::int32_t>& missing,
                               const files_survey_t* survey = nullptr);
    // Finishes every complete file (CFileEntry::finish_on_disk); false when
    // one could not be finished, the first such fault in `fault`. A
    // complete file that a survey (fitting, applied) found whole under its
    // final name has nothing to finish and is not looked at again. A set
    // `cancel` ends the work between two files (false: not all finished).
    bool finish_all_files(disk_fault_t* fault = nullptr, const files_survey_t* survey = nullptr,
                          const std::atomic<bool>* cancel = nullptr);
    // Whether every complete file lies under its final name as far as the
    // entries know (the suffix decisions, the detail file's among them): a
    // complete file still under its unfinished name was never finished. No
    // look at the disk.
    bool complete_files_final() const;
    // The fault of a file that could not be finished: the final name when
    // another file holds it, else where the file lies.
    static disk_fault_t finish_fault(const CFileEntry& entry, const boost::system::error_code& error);
    void close_all_files();
    // The two halves of a close that leaves the GUI thread alone: no batch
    // of the open is started or taken any more (GUI thread), and every entry
    // closes (any thread; the storage thread at a stop, after the task's
    // writes). close_all_files afterwards finds the entries closed.
    void stop_opening_files();
    void close_files_on_disk() const;
    // The GUI thread's side of close_all_files alone: no batch is opened or
    // taken any more and the files count as closed, their close on disk
    // queued on the storage thread by the caller.
    void forget_open_files();
    // False when a file could not be written out to the disk, its fault
    // in `fault`. From `file_system_sync_from` files with data to sync on,
    // each file system is synced once for all of them (FileSystemSync).
    bool flush_all_files(disk_fault_t* fault = nullptr);
    static constexpr std::size_t file_system_sync_from = 256;
    void clear_file_errors();

    // Runs disk work of the task's files after its queued writes, off the
    // GUI thread (the piece manager hands it to the storage thread); unset,
    // the work runs at once.
    using file_work_runner_t = std::function<void(std::function<void()>)>;
    void set_file_work_runner(file_work_runner_t runner) { file_work_runner_ = std::move(runner); }
    void run_file_work(std::function<void()> work);
    // File work handed over by run_file_work and not yet done: the entries'
    // paths are read there, so they are changed only when none is out.
    bool file_work_out() const { return file_work_out_.load(std::memory_order_acquire) != 0; }

    StorageCallback* task() const { return task_; }
    // Runs a report to the task now on the GUI thread, or as a message to it
    // from any other thread (nothing without a task).
    void report(std::function<void()> fn);
    // The task goes away while the storage thread still finishes work of
    // this layout (GUI thread): no report or other message of the layout
    // runs any more.
    void part_from_task();
    // The task's "FileEncrypted" flag as its entries (this layout's, and
    // every one added later) apply it to their transfers: a copy of their
    // own, set while no transfer of the task is out (the flag is loaded
    // with the task).
    void set_files_encrypted(bool encrypted);
    std::size_t file_count() const { return files_.size(); }
    CFileEntry& file(std::size_t index) const { return *files_[index]; }
    // Every entry, in torrent order; entry k has index k.
    const std::vector<std::unique_ptr<CFileEntry>>& files() const { return files_; }
    // The extra sources fetching file `index`: one list per entry, made
    // with it and dropped before it.
    P2spClientList& sources(std::size_t index) const { return *sources_[index]; }

    // The torrent's name: a single file's name or a multi-file torrent's
    // top folder ("BaseName").
    const std::wstring& name() const { return name_; }
    // "StandAlone": the torrent is one file.
    bool single_file() const { return single_file_; }
    const std::wstring& save_path() const { return save_path_; }
    // The unfinished suffixes are decided for the current save path.
    bool suffixes_decided() const { return suffixes_decided_; }
    // The set of files is open (reads and writes on the storage thread also
    // set it).
    bool files_opened() const { return files_opened_; }
    // The timer that opens the next batch of open_all_files is armed.
    bool next_batch_armed() const { return open_timer_.is_armed(); }
    // The next batch is not opened by the timer (a check of the data opens
    // what it reads itself); a batch already handed over still lands.
    void cancel_next_batch() { open_timer_.cancel(); }
    // Entries looked at on behalf of a block or a piece (any thread): by the
    // range operations and by the preview and sequential walk. What that
    // costs must not grow with the number of files.
    std::uint64_t entries_visited() const { return entries_visited_.load(std::memory_order_relaxed); }
    void count_entry_visit() const { entries_visited_.fetch_add(1, std::memory_order_relaxed); }

    // The entries whose path names a video file, in torrent order. Worked
    // out once for each set of paths (the preview and sequential walk asks
    // after every counted piece that finished a file, and a torrent may have
    // thousands of files of which a handful are videos).
    const std::vector<std::uint32_t>& video_files() const;

private:
    // The entries of the batch from `next_to_open`.
    std::vector<std::uint32_t> next_batch() const;
    // A new chain of opens from the first file: the old chain's timer and
    // answers are dropped.
    void restart_open_chain(bool batch_in_flight);
    // A batch of `count` entries opened: the next one is armed.
    void batch_opened(bool open_existing_only, std::size_t count);
    // Runs fn now on the GUI thread, or as a message to it from any other
    // thread.
    void on_gui_thread(std::function<void()> fn);
    // The last element of the save path: a multi-file torrent's folder in
    // the save folder.
    Core_Common::path_t top_folder_name() const;
    // Two entries never share a file on disk (under its final or its
    // unfinished name), and no file takes the name of a folder that holds
    // others: a later entry that would gets a numbered name.
    void make_paths_unique();
    CFileEntry* add_entry(const std::wstring& relative_path, std::uint64_t offset, std::uint64_t size);
    // Every entry the range touches, in order.
    template <class Visit>
    void for_each_piece(std::uint64_t offset, std::uint64_t length, Visit visit) const;
    // Keeps the entry's recorded error as the noted fault (unless one is
    // noted already).
    void note_fault(std::size_t index);
    // The fault of a path of ours (named as the system names it).
    static disk_fault_t fault_at(const std::wstring& path, const boost::system::error_code& error);
    // Opens the closed entries the spans touch that have no recorded error.
    bool open_touched(const std::vector<file_span_t>& spans, bool open_existing_only);
    void mark_new_files(const std::vector<std::wstring>& paths) const;

    // Where and how set_save_path last placed the entries. Anything here
    // that may change an entry's relative path forgets it (forget_placement);
    // an entry whose path changed elsewhere no longer has its location
    // current (CFileEntry::location_current).
    struct placement_t {
        std::wstring save_path;
        bool generated_names = false;  // the task's encrypted or simple names
        bool single_file = false;
        std::size_t count = 0;
    };
    bool placed_as(const std::wstring& path, bool generated_names) const;
    void forget_placement();

    std::wstring name_;
    bool single_file_ = true;
    std::vector<std::unique_ptr<CFileEntry>> files_;  // torrent order; entry k has index k
    std::wstring save_path_;
    bool suffixes_decided_ = false;
    // Also set by reads and writes on the storage thread.
    std::atomic<bool> files_opened_{false};
    Core_Common::timer_handle open_timer_;
    std::uint32_t next_to_open_ = 0;
    mutable std::atomic<std::uint64_t> entries_visited_{0};
    file_work_runner_t file_work_runner_;

    StorageCallback* task_;
    // The value set_files_encrypted last gave the entries.
    bool files_encrypted_ = false;
    std::atomic<std::uint32_t> file_work_out_{0};
    Core_Common::message_sender sender_;
    // The entries' full paths as placed; the surveys share it.
    std::shared_ptr<const std::vector<std::wstring>> placed_paths_;
    // The entries' full paths for a survey: the placed list while every
    // entry still stands there, else a new one.
    std::shared_ptr<const std::vector<std::wstring>> survey_paths() const;
    std::optional<placement_t> placed_;
    std::shared_ptr<files_survey_t> survey_ahead_;
    std::uint64_t entries_placed_ = 0;
    std::mutex fault_lock_;  // guards the noted fault
    disk_fault_t noted_fault_;
    std::size_t noted_file_ = 0;
    // A later batch is being opened as disk work; its outcome comes back
    // with the round it belongs to, and a batch of an earlier round (the
    // set was closed or opened afresh meanwhile) arms nothing.
    bool batch_in_flight_ = false;
    std::uint64_t open_round_ = 0;
    // Dropped whenever an entry's path may change (new entries, a new save
    // path).
    mutable std::vector<std::uint32_t> video_files_;
    mutable bool video_files_known_ = false;
    // Parallel to `files`; declared after it, so its sources (which point at
    // their entries) go first.
    std::vector<std::unique_ptr<P2spClientList>> sources_;
};

// Blanks cut from both ends of a save folder and a save name before they
// are joined. A torrent's name is cut the same way before it is checked, so
// the name checked is the name used.
inline constexpr const wchar_t* save_name_blanks = L" \r\n\t";

// The file-name rules for one name from a torrent (the torrent's name or one
// path component): forbidden characters replaced, a spoofed executable
// extension cut back, and the name shortened to max_bytes on disk.
std::wstring torrent_file_name(std::wstring name, std::size_t max_bytes);

}  // namespace Core_BitTorrent
