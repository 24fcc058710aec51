#pragma once
// Moves a finished download to its task's move target on a thread of its own
// ("MOVE_FILE_ThreadProc"), so that a copy across file systems never holds up
// the GUI thread. On one file system the download (its file, or its top
// folder with everything in it) is renamed in one step. Across file systems
// every complete file is copied after a free-space check, each copy is on
// disk before the next begins, and only once all of them are does the mover
// remove the copied sources (with a "Thumbs.db" and the folders they leave
// empty); files that are not complete stay where they are. Nothing at the
// destination is ever replaced: an existing file or folder fails the move.
// Every file and folder of the download is named below the save folder (and
// its copy below the target) through a descriptor of its folder opened
// beneath it, so a link swapped in for the download or anything in it fails
// the move (ELOOP) instead of carrying it elsewhere.
//
// The mover takes what it needs of the task when it starts and changes
// nothing of the task on its thread: the outcome reaches the task in one
// message on the GUI thread ("on_file_move_finished"), which records the
// failure or the new save folder and then raises the task's internal event.
#include "core/bittorrent/storage/finished_file_mover_callback.h"
#include "core/common/message_sender.h"
#include "core/common/path.h"
#include "core/common/system_info.h"
#include "core/common/thread_basic.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class FinishedFileMover {
public:
    static constexpr int result_moved = 0;  // also: nothing to do
    static constexpr int result_failed = 1;
    static constexpr int result_cancelled = 2;
    // A copy across file systems never shows more than this per mille.
    static constexpr int copy_progress_limit = 990;
    static constexpr const char* thread_name = "MOVE_FILE_ThreadProc";
    // The thumbnail cache a file browser may leave beside the files.
    static constexpr const wchar_t* thumbnail_cache_name = L"Thumbs.db";

    explicit FinishedFileMover(FinishedFileMoverCallback* task);
    // Stops a move still running and waits for its thread.
    virtual ~FinishedFileMover();
    FinishedFileMover(const FinishedFileMover&) = delete;
    FinishedFileMover& operator=(const FinishedFileMover&) = delete;

    // GUI thread: takes the task's paths and files and starts the thread (at
    // below-normal priority). An earlier move is waited for first.
    void start();
    // GUI thread: asks a copy in progress to stop and waits for the thread.
    // The finish message still comes (result 2 when a copy was cut short).
    void stop();

    // Per mille of the current step: the rename, or the copies as a whole.
    int progress() const { return progress_.load(); }
    int result() const { return result_.load(); }
    // From start until the thread has posted its outcome.
    bool is_running() const { return running_.load(); }
    std::uint64_t bytes_to_copy() const { return bytes_to_copy_.load(); }
    std::uint64_t bytes_copied() const { return bytes_copied_.load(); }

protected:
    // Both run on the mover thread; tests replace them.
    // The volume of a path (get_volume_info): its device and free space.
    virtual bool query_volume(const Core_Common::path_t& path, Core_Common::volume_info_t& out) const;
    // Told the bytes of the current file copied so far, before its first
    // piece and after each; sets the progress and answers false to stop.
    virtual bool on_copy_progress(std::uint64_t transferred);

    bool cancel_requested() const { return cancel_.load(); }

private:
    struct move_file_t {
        std::wstring relative_path;
        std::uint64_t size = 0;
    };

    void run();
    // Sets result and, on success, the new save folder.
    void move_files();
    // `name` is the download's (save_name_) below save_folder_ and target_,
    // `relative` a file's path below them; every file and folder is named
    // through descriptors of its folder opened beneath save_folder_ or
    // target_ (path_beneath.h).
    void copy_files(const Core_Common::path_t& name, std::uint64_t free_bytes);
    bool move_one(const Core_Common::path_t& name);
    bool copy_one(const Core_Common::path_t& relative);
    void remove_sources(const Core_Common::path_t& name, const std::vector<move_file_t>& copied) const;
    // Result 1, with errno_value as the reason (a cancelled copy leaves no
    // reason); answers false.
    bool fail(int errno_value);
    // The finish message, on the GUI thread.
    void on_file_move_finished();

    FinishedFileMoverCallback* task_;  // the owner (not owned)
    std::atomic<int> progress_{0};
    std::atomic<int> result_{result_moved};
    Core_Common::thread_basic thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> bytes_to_copy_{0};
    std::atomic<std::uint64_t> bytes_copied_{0};

    // Taken from the task at start; only the thread touches them afterwards.
    Core_Common::path_t save_folder_;
    std::wstring save_name_;
    Core_Common::path_t target_;
    bool single_file_ = true;
    std::vector<move_file_t> complete_files_;

    // The outcome, written by the thread before it posts and read by the
    // finish message.
    boost::system::error_code error_;
    bool moved_ = false;

    Core_Common::message_sender sender_;
};

}  // namespace Core_BitTorrent
