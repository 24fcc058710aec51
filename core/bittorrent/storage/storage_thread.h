#pragma once
// The storage thread: disk work of every BitTorrent task off the GUI
// thread. The piece manager queues writes of piece data and reads that peers
// asked for; one worker performs them through the tasks' Storage,
// alternating one write and one read while both queues hold work. Finished
// writes wait until the piece manager takes them, which the worker asks of
// each task concerned on the GUI thread as soon as they are done (a finished
// download ends with the last write, not at the next timer round); finished
// reads are handed, on the GUI thread, to the peers of their task.
//
// The four queues are guarded by the storage lock, a process-wide recursive
// lock the piece manager also takes; no disk work and no peer call runs
// under it, so it is held only for queue moves and the GUI thread tries it
// for a while before it sleeps (ShortHoldMutex). The queues hold thousands
// of writes at full speed, so what the GUI thread asks of them under the
// lock is kept counted by the queue moves (StorageQueueTally) instead of
// scanned, and the bytes of a request are let go only after the lock is.
#include "core/bittorrent/storage/storage_queue_tally.h"
#include "core/common/message_sender.h"
#include "core/common/shared_bytes.h"
#include "core/common/short_hold_mutex.h"
#include "core/common/thread_advanced.h"
#include "core/common/vector_buffer.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Core_BitTorrent {

class Storage;

struct storage_write_request_t {
    Storage* storage = nullptr;  // the task's layout (not owned); also names the task
    std::uint64_t offset = 0;    // first byte in the torrent stream
    std::uint32_t length = 0;
    bool verify = false;       // read back and compare after writing
    bool in_progress = false;  // the worker is writing it
    // The bytes, shared with the poster (a piece cache block is handed on
    // without a copy and must not change while a write holds it); let go by
    // the worker once written.
    Core_Common::shared_bytes data;
    std::int32_t piece = 0;
    bool final_write = false;  // the last write of a piece's flush
    bool succeeded = false;
    // Work on the task's files that must follow its queued writes and stay
    // off the GUI thread (finishing the files of a completed download): run
    // in the write's place. Such a request carries no bytes, piece -1.
    std::function<void()> file_work;
    // Run on the worker once the request is performed and waits to be
    // taken: a message it posts finds the request among the performed ones.
    std::function<void()> performed;
    // Done even when its task goes away first (a save of the task's detail
    // file): its work must not use what the task's going takes with it.
    bool outlives_task = false;
    // The last request of a task gone (StorageThread::retire): holds what
    // the task's work used until the worker is past that work.
    std::shared_ptr<void> retired;
};

// Work on a task's files that is done even when the task goes away first.
storage_write_request_t lasting_work_request(Storage* storage, std::function<void()> work);

struct storage_read_request_t {
    Storage* storage = nullptr;  // not owned
    std::int32_t piece = 0;
    std::uint32_t begin = 0;  // within the piece
    std::uint32_t length = 0;
    std::uint64_t offset = 0;  // first byte in the torrent stream
    bool verify = false;
    boost::shared_ptr<Core_Common::vector_buffer> data;  // made by the worker
    bool succeeded = false;
    // Run on the GUI thread with the bytes (null when the read failed)
    // before the task is told: the piece cache keeps a piece it loaded.
    std::function<void(const boost::shared_ptr<Core_Common::vector_buffer>&)> loaded;

    // The same block of the same task.
    friend bool operator==(const storage_read_request_t& a, const storage_read_request_t& b) {
        return a.storage == b.storage && a.piece == b.piece && a.begin == b.begin && a.length == b.length;
    }
};

// The process-wide storage lock.
Core_Common::ShortHoldMutex& storage_lock();

class StorageThread : public Core_Common::thread_advanced {
public:
    static constexpr const char* thread_name = "Storage_ThreadProc";
    // A file that took this many bytes since its last write-out is written
    // out by the worker right after the write, while the write still holds
    // its task (a task's stop waits for its queued writes). Writing out as
    // the data comes keeps the flush at the end of a download, which the GUI
    // thread waits for, down to the last few pieces; not waiting for each
    // write-out keeps the disk busy while the worker writes on, so queued
    // writes (and the piece blocks they hold) do not pile up behind it.
    static constexpr std::uint64_t flush_after_bytes = 33554432;

    StorageThread();
    // Stops the worker after the request it is performing; queued requests
    // and undelivered reads are discarded.
    ~StorageThread() override;

    // Starts the worker under its thread name.
    void start();
    // Stops the worker once it has performed the queued writes and work
    // (waiting for them on the calling thread); requests queued afterwards
    // stay queued for perform_here.
    void stop();
    // The worker was started and not stopped since.
    bool worker_running() const { return worker_running_; }
    // Performs every queued request on the calling thread, in order: at the
    // program's end, once the worker is gone, for the work a task's stop
    // still has queued.
    void perform_here() { storage_worker_loop(); }

    void post_write(storage_write_request_t request);
    // A read already queued or performed and not yet handed on is not
    // queued again; its one result reaches every peer of the task.
    void post_read(const storage_read_request_t& request);
    // Forgets every read of that task that is queued or waits to be handed
    // on; one being performed is dropped once it is done.
    void drop_reads(const Storage* storage);
    // Forgets every read of that task (it is stopping) and waits until the
    // worker performs none of them, so the task may delete its layout
    // afterwards. The caller must not hold the storage lock.
    void cancel_reads(const Storage* storage);
    // A task goes away without waiting for the worker: every read of it, and
    // every write and work of it (but those that outlive it) that is queued
    // or performed and not yet taken, is forgotten. The request the worker
    // is performing for it, and the work that outlives it, are done; `keep`
    // holds what they use (its layout among it) and is let go on the GUI
    // thread once the worker is past them (release_retired), or as this
    // thread goes. Nothing performed for the task is taken or told any more.
    // `last_work`, queued after the rest, is such work that outlives the
    // task. Any thread: the check's thread of a task gone hands over what it
    // kept, with the work its end leaves for the files. The caller must not
    // hold the storage lock.
    void retire(Storage* storage, std::shared_ptr<void> keep, std::vector<std::function<void()>> last_work = {});
    // A task gone while another thread still holds its body (its whole
    // check) is retired by that thread later (retire_late). The program's
    // stop, and this object's deletion, wait for every retirement so
    // announced: the thread would otherwise hand its task to a storage
    // thread that is gone.
    void expect_late_retirement();
    void retire_late(Storage* storage, std::shared_ptr<void> keep, std::vector<std::function<void()>> last_work);
    // Lets go, on the GUI thread, of what the tasks gone kept until the
    // worker was past their work; runs as the message the worker posts.
    void release_retired();
    // Every write and work of that task queued now, the one being performed
    // among it, is done even when the task goes away first (retire keeps
    // it): a stop handed over without a wait still writes the task's data
    // and closes its files. Any thread.
    void keep_queued_work(const Storage* storage);
    // Forgets every write and work of that task that is queued and not yet
    // begun, but those that outlive it, without waiting for the one being
    // performed: work called off while the task stays, whose answers it no
    // longer wants. What is performed waits to be taken as ever.
    void drop_writes(const Storage* storage);
    // Forgets every write and work of that task (it goes away without a
    // stop) that is queued or performed and not yet taken, and waits until
    // the worker performs none of them, so the task may delete its layout
    // and the senders its work posts through. The caller must not hold the
    // storage lock.
    void cancel_writes(const Storage* storage);
    // A write of that task and piece (any piece for -1) is queued or being
    // written.
    bool has_queued_write(const Storage* storage, std::int32_t piece) const;
    // Blocks until no write of that task is queued or being written (woken
    // by the worker as each write ends, never polled). A task going away
    // does not wait so (retire); a stop finished at once, work called off
    // while the task stays, the program's end and a check of the data's
    // stop do. The caller must not hold the storage lock.
    void wait_for_writes(const Storage* storage);
    // The pieces of that task whose writes are queued, being written, or
    // performed and not yet taken, sorted: the files may not hold their
    // bytes yet (a file the write creates may not even exist).
    std::vector<std::int32_t> pieces_not_yet_written(const Storage* storage) const;
    // Reads [offset, offset + length) of the task's stream as the files will
    // hold it once its queued writes are done: the bytes of the writes
    // queued or being written (taken before the files are read) lie over
    // what the files hold, and a range those writes cover whole needs no
    // file at all. So a read never sees a piece's bytes missing while their
    // write waits in the queue.
    bool read_through_writes(Storage& storage, std::uint64_t offset, std::uint32_t length, char* out, bool verify,
                             bool& all_skipped) const;
    // Bytes of the queued writes not yet being written.
    std::uint64_t pending_write_bytes() const;
    std::uint64_t pending_read_bytes() const;
    // Takes the oldest performed write of that task; false when none waits.
    bool take_completed_write(const Storage* storage, storage_write_request_t& out);
    std::size_t completed_write_count() const;
    // A performed write of that task waits to be taken.
    bool has_completed_write(const Storage* storage) const;

    // Hands the performed reads to the peers of their tasks; runs on the GUI
    // thread as the message the worker posts after each read.
    void dispatch_completed_reads();
    // Tells each task that has performed writes waiting (`on_writes_done`);
    // runs on the GUI thread as the message the worker posts after writes.
    void dispatch_completed_writes();

private:
    void storage_worker_loop();
    void wait_for_late_retirements();
    // Takes every queued request out (the worker is gone), with what tasks
    // gone kept, for the caller to destroy once the lock is let go.
    void take_all_queued(std::vector<storage_write_request_t>& writes, std::vector<std::shared_ptr<void>>& kept);
    // Moves the requests the predicate picks out of the queue, in order,
    // into `dropped` (destroyed by the caller once the lock is let go).
    template <typename request_t, typename predicate_t>
    static void move_out_if(std::deque<request_t>& queue, std::vector<request_t>& dropped, predicate_t predicate);
    // Under the storage lock. The task's queued writes and work not yet
    // begun, but for what outlives the task, move to `dropped`, no longer
    // counted.
    void move_out_unbegun_writes(const Storage* storage, std::vector<storage_write_request_t>& dropped);
    // Under the storage lock. The task's performed writes not yet taken move
    // to `performed`, no longer counted.
    void move_out_performed_writes(const Storage* storage, std::vector<storage_write_request_t>& performed);

    Core_Common::message_sender sender_;
    std::deque<storage_read_request_t> read_queue_;
    std::deque<storage_read_request_t> completed_reads_;
    std::deque<storage_write_request_t> write_queue_;
    std::deque<storage_write_request_t> completed_writes_;
    // What the four queues hold, counted as requests enter and leave them.
    StorageQueueTally tally_;
    // The layout the worker is reading from, under the storage lock.
    const Storage* reading_ = nullptr;
    // The layouts of tasks gone whose last request the worker has not yet
    // performed: what is performed for them is not kept to be taken.
    std::vector<const Storage*> retiring_;
    // What tasks gone kept until the worker was past their work, to be let
    // go on the GUI thread; a release_retired message is on its way when
    // `release_posted_`.
    std::vector<std::shared_ptr<void>> released_;
    bool release_posted_ = false;
    // Retirements announced by expect_late_retirement and not yet made,
    // under the storage lock.
    std::size_t late_retirements_ = 0;
    std::condition_variable_any read_done_;
    std::condition_variable_any write_done_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> worker_running_{false};
    // A dispatch_completed_writes message is on its way.
    std::atomic<bool> writes_dispatch_posted_{false};
};

}  // namespace Core_BitTorrent
