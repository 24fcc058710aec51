#include "core/bittorrent/storage/storage_thread.h"

#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/thread_helper.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Core_BitTorrent {

namespace {

using lock_t = std::lock_guard<Core_Common::ShortHoldMutex>;

}  // namespace

storage_write_request_t lasting_work_request(Storage* storage, std::function<void()> work) {
    storage_write_request_t request;
    request.storage = storage;
    request.piece = -1;
    request.outlives_task = true;
    request.file_work = std::move(work);
    return request;
}

Core_Common::ShortHoldMutex& storage_lock() {
    static Core_Common::ShortHoldMutex lock;
    return lock;
}

StorageThread::StorageThread() = default;

StorageThread::~StorageThread() {
    stopping_ = true;
    stop();
    // What the tasks gone kept goes while the queues still stand: their
    // piece managers look at them as they go.
    std::vector<storage_write_request_t> writes;
    std::vector<std::shared_ptr<void>> kept;
    take_all_queued(writes, kept);
}

void StorageThread::take_all_queued(std::vector<storage_write_request_t>& writes,
                                    std::vector<std::shared_ptr<void>>& kept) {
    lock_t guard(storage_lock());
    for (storage_write_request_t& request : write_queue_) {
        if (request.retired) {
            kept.push_back(std::move(request.retired));
        } else {
            tally_.write_unqueued(request.storage, request.piece, request.in_progress ? 0 : request.data.size(),
                                  false);
        }
        writes.push_back(std::move(request));
    }
    write_queue_.clear();
    retiring_.clear();
    for (std::shared_ptr<void>& released : released_) kept.push_back(std::move(released));
    released_.clear();
}

void StorageThread::wait_for_late_retirements() {
    std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
    const auto none_left = [this] { return late_retirements_ == 0; };
    if (none_left()) return;
    // A whole check told to stop ends within one chunk of reading.
    Core_Common::note_blocking_call("StorageThread::wait_for_late_retirements");
    write_done_.wait(guard, none_left);
}

void StorageThread::expect_late_retirement() {
    lock_t guard(storage_lock());
    ++late_retirements_;
}

void StorageThread::retire_late(Storage* storage, std::shared_ptr<void> keep,
                                std::vector<std::function<void()>> last_work) {
    retire(storage, std::move(keep), std::move(last_work));
    // Told under the lock: the waiter may delete this object as soon as it
    // has it, and the lock itself outlives every storage thread.
    lock_t guard(storage_lock());
    --late_retirements_;
    write_done_.notify_all();
}

void StorageThread::start() {
    thread_advanced::start(thread_name, Core_Common::thread_helper::normal);
    worker_running_ = true;
}

void StorageThread::stop() {
    wait_for_late_retirements();
    // The program's end: what the tasks queued last (the detail saves of
    // their stops) is done by the worker before it goes, not left behind.
    if (worker_running_ && !stopping_) {
        std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
        const auto none_queued = [&] { return write_queue_.empty(); };
        if (!none_queued()) {
            Core_Common::note_blocking_call("StorageThread::stop");
            write_done_.wait(guard, none_queued);
        }
    }
    worker_running_ = false;
    thread_advanced::stop();
}

template <typename request_t, typename predicate_t>
void StorageThread::move_out_if(std::deque<request_t>& queue, std::vector<request_t>& dropped,
                                predicate_t predicate) {
    const auto kept_end =
        std::stable_partition(queue.begin(), queue.end(), [&](const request_t& r) { return !predicate(r); });
    for (auto it = kept_end; it != queue.end(); ++it) dropped.push_back(std::move(*it));
    queue.erase(kept_end, queue.end());
}

void StorageThread::move_out_unbegun_writes(const Storage* storage, std::vector<storage_write_request_t>& dropped) {
    const std::size_t before = dropped.size();
    move_out_if(write_queue_, dropped, [storage](const storage_write_request_t& r) {
        return r.storage == storage && !r.in_progress && !r.outlives_task && !r.retired;
    });
    for (std::size_t i = before; i < dropped.size(); ++i) {
        tally_.write_unqueued(dropped[i].storage, dropped[i].piece, dropped[i].data.size(), false);
    }
}

void StorageThread::move_out_performed_writes(const Storage* storage,
                                              std::vector<storage_write_request_t>& performed) {
    const std::size_t before = performed.size();
    move_out_if(completed_writes_, performed,
                [storage](const storage_write_request_t& r) { return r.storage == storage; });
    for (std::size_t i = before; i < performed.size(); ++i) {
        tally_.performed_write_gone(performed[i].storage, performed[i].piece);
    }
}

void StorageThread::post_write(storage_write_request_t request) {
    {
        lock_t guard(storage_lock());
        tally_.write_queued(request.storage, request.piece, request.data.size());
        write_queue_.push_back(std::move(request));
    }
    post([this] { storage_worker_loop(); });
}

void StorageThread::post_read(const storage_read_request_t& request) {
    {
        lock_t guard(storage_lock());
        if (tally_.has_read(request.storage, request.piece, request.begin, request.length)) return;
        tally_.read_queued(request.storage, request.piece, request.begin, request.length);
        read_queue_.push_back(request);
    }
    post([this] { storage_worker_loop(); });
}

void StorageThread::drop_reads(const Storage* storage) {
    // Declared before the lock: the bytes read are let go after it.
    std::vector<storage_read_request_t> queued, performed;
    lock_t guard(storage_lock());
    const auto of_storage = [storage](const storage_read_request_t& r) { return r.storage == storage; };
    move_out_if(read_queue_, queued, of_storage);
    move_out_if(completed_reads_, performed, of_storage);
    for (const storage_read_request_t& r : queued) tally_.read_gone(r.storage, r.piece, r.begin, r.length, true);
    for (const storage_read_request_t& r : performed) tally_.read_gone(r.storage, r.piece, r.begin, r.length, false);
}

void StorageThread::cancel_reads(const Storage* storage) {
    std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
    drop_reads(storage);
    // The task may delete its layout once this returns, so a read of it
    // that the worker is performing must end first; its result is dropped.
    if (reading_ == storage) Core_Common::note_blocking_call("StorageThread::cancel_reads");
    read_done_.wait(guard, [&] { return reading_ != storage; });
}

void StorageThread::cancel_writes(const Storage* storage) {
    // Declared before the lock: their bytes and work are let go after it.
    std::vector<storage_write_request_t> queued, performed;
    std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
    const auto of_task = [storage](const storage_write_request_t& r) { return r.storage == storage; };
    move_out_if(write_queue_, queued,
                [&](const storage_write_request_t& r) { return of_task(r) && !r.in_progress; });
    for (const storage_write_request_t& r : queued) tally_.write_unqueued(r.storage, r.piece, r.data.size(), false);
    const auto none_queued = [&] { return !tally_.has_queued_write(storage, -1); };
    if (!none_queued()) {
        Core_Common::note_blocking_call("StorageThread::cancel_writes");
        write_done_.wait(guard, none_queued);
    }
    move_out_performed_writes(storage, performed);
}

void StorageThread::retire(Storage* storage, std::shared_ptr<void> keep, std::vector<std::function<void()>> last_work) {
    // Declared before the lock: their bytes and work are let go after it.
    std::vector<storage_write_request_t> queued, performed;
    {
        lock_t guard(storage_lock());
        drop_reads(storage);
        move_out_unbegun_writes(storage, queued);
        move_out_performed_writes(storage, performed);
        for (std::function<void()>& work : last_work) {
            tally_.write_queued(storage, -1, 0);
            write_queue_.push_back(lasting_work_request(storage, std::move(work)));
        }
        // The last request of the task: queued, but not counted as the
        // task's write (the task is gone, nobody asks after it).
        storage_write_request_t last;
        last.storage = storage;
        last.piece = -1;
        last.retired = std::move(keep);
        write_queue_.push_back(std::move(last));
        retiring_.push_back(storage);
    }
    post([this] { storage_worker_loop(); });
}

void StorageThread::keep_queued_work(const Storage* storage) {
    lock_t guard(storage_lock());
    for (storage_write_request_t& request : write_queue_) {
        if (request.storage == storage) request.outlives_task = true;
    }
}

void StorageThread::drop_writes(const Storage* storage) {
    // Declared before the lock: their bytes and work are let go after it.
    std::vector<storage_write_request_t> queued;
    lock_t guard(storage_lock());
    move_out_unbegun_writes(storage, queued);
}

void StorageThread::release_retired() {
    // Let go after the lock: a piece manager going asks the queues.
    std::vector<std::shared_ptr<void>> released;
    lock_t guard(storage_lock());
    released.swap(released_);
    release_posted_ = false;
}

void StorageThread::wait_for_writes(const Storage* storage) {
    std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
    const auto none_queued = [&] { return !tally_.has_queued_write(storage, -1); };
    if (none_queued()) return;
    Core_Common::note_blocking_call("StorageThread::wait_for_writes");
    write_done_.wait(guard, none_queued);
}

bool StorageThread::has_queued_write(const Storage* storage, std::int32_t piece) const {
    lock_t guard(storage_lock());
    return tally_.has_queued_write(storage, piece);
}

std::vector<std::int32_t> StorageThread::pieces_not_yet_written(const Storage* storage) const {
    lock_t guard(storage_lock());
    return tally_.pieces_with_writes(storage);
}

bool StorageThread::read_through_writes(Storage& storage, std::uint64_t offset, std::uint32_t length, char* out,
                                        bool verify, bool& all_skipped) const {
    all_skipped = false;
    const std::uint64_t end = offset + length;
    // The parts of the range queued writes will fill, oldest first; taken
    // before the files are read, so a write that lands meanwhile is either
    // in the files already or laid over them here.
    struct overlay_t {
        std::uint64_t from;
        std::uint64_t to;
        Core_Common::shared_bytes bytes;
        std::uint64_t bytes_offset;
    };
    std::vector<overlay_t> overlays;
    {
        lock_t guard(storage_lock());
        for (const storage_write_request_t& w : write_queue_) {
            if (w.storage != &storage || w.data.size() != w.length) continue;
            const std::uint64_t from = std::max(offset, w.offset);
            const std::uint64_t to = std::min(end, w.offset + w.length);
            if (from < to) overlays.push_back({from, to, w.data, w.offset});
        }
    }
    // Whole coverage makes the files unnecessary (they may not even exist).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const overlay_t& o : overlays) spans.emplace_back(o.from, o.to);
    std::sort(spans.begin(), spans.end());
    std::uint64_t covered_to = offset;
    for (const auto& span : spans) {
        if (span.first > covered_to) break;
        covered_to = std::max(covered_to, span.second);
    }
    if (covered_to < end && !storage.read_range(out, offset, length, verify, all_skipped)) return false;
    for (const overlay_t& o : overlays) {
        std::memcpy(out + (o.from - offset), o.bytes.data() + (o.from - o.bytes_offset), o.to - o.from);
    }
    return true;
}

std::uint64_t StorageThread::pending_write_bytes() const {
    lock_t guard(storage_lock());
    return tally_.waiting_write_bytes();
}

std::uint64_t StorageThread::pending_read_bytes() const {
    lock_t guard(storage_lock());
    return tally_.waiting_read_bytes();
}

bool StorageThread::take_completed_write(const Storage* storage, storage_write_request_t& out) {
    lock_t guard(storage_lock());
    const auto it = std::find_if(completed_writes_.begin(), completed_writes_.end(),
                                 [storage](const storage_write_request_t& r) { return r.storage == storage; });
    if (it == completed_writes_.end()) return false;
    out = std::move(*it);
    completed_writes_.erase(it);
    tally_.performed_write_gone(out.storage, out.piece);
    return true;
}

bool StorageThread::has_completed_write(const Storage* storage) const {
    lock_t guard(storage_lock());
    return tally_.has_performed_write(storage);
}

std::size_t StorageThread::completed_write_count() const {
    lock_t guard(storage_lock());
    return completed_writes_.size();
}

void StorageThread::storage_worker_loop() {
    while (!stopping_) {
        storage_write_request_t write;
        bool have_write = false;
        {
            lock_t guard(storage_lock());
            if (write_queue_.empty() && read_queue_.empty()) return;
            if (!write_queue_.empty()) {
                storage_write_request_t& front = write_queue_.front();
                if (!front.in_progress && !front.retired) tally_.write_begun(front.data.size());
                front.in_progress = true;
                // The worker shares the bytes; the queued request keeps its
                // place and its bytes (has_queued_write and
                // read_through_writes see it) until the write is done. The
                // work to run is the worker's alone: moved, not copied.
                std::function<void()> file_work = std::exchange(front.file_work, nullptr);
                std::function<void()> performed = std::exchange(front.performed, nullptr);
                write = front;
                // What a task gone kept is let go on the GUI thread only.
                write.retired = nullptr;
                write.file_work = std::move(file_work);
                write.performed = std::move(performed);
                have_write = true;
            }
        }
        if (have_write) {
            write.succeeded = false;
            if (write.file_work) {
                write.file_work();
                write.file_work = nullptr;
                write.succeeded = true;
            } else if (!write.data.empty() && write.data.size() == write.length) {
                // A request whose bytes do not match its length would write
                // beyond them or leave a hole: it fails without the disk.
                write.succeeded =
                    write.storage->write_range(write.data.data(), write.offset, write.length, write.verify);
                write.storage->flush_written(write.offset, write.length, flush_after_bytes);
            }
            write.data.release();
            write.in_progress = false;
            const std::function<void()> performed = std::move(write.performed);
            // Holds the queued request's bytes, let go once the lock is: a
            // free can be slow (the allocator handing memory back), and the
            // GUI thread waits for the lock meanwhile.
            storage_write_request_t written;
            bool post_release = false;
            {
                lock_t guard(storage_lock());
                written = std::move(write_queue_.front());
                write_queue_.pop_front();
                const auto retiring = std::find(retiring_.begin(), retiring_.end(), write.storage);
                if (written.retired) {
                    // The worker is past all the work of that task gone.
                    retiring_.erase(retiring);
                    released_.push_back(std::move(written.retired));
                    post_release = !std::exchange(release_posted_, true);
                } else if (retiring != retiring_.end()) {
                    // Its task is gone: nobody takes it.
                    tally_.write_unqueued(write.storage, write.piece, 0, false);
                } else {
                    tally_.write_unqueued(write.storage, write.piece, 0, true);
                    completed_writes_.push_back(std::move(write));
                }
            }
            if (post_release) {
                sender_.post(boost::bind(&StorageThread::release_retired, this), "StorageThread::release_retired");
            }
            if (performed) performed();
        }
        if (have_write) write_done_.notify_all();
        if (have_write && !writes_dispatch_posted_.exchange(true)) {
            sender_.post(boost::bind(&StorageThread::dispatch_completed_writes, this),
                         "StorageThread::dispatch_completed_writes");
        }

        storage_read_request_t read;
        {
            lock_t guard(storage_lock());
            if (read_queue_.empty()) continue;
            read = read_queue_.front();
            reading_ = read.storage;
        }
        read.data = boost::make_shared<Core_Common::vector_buffer>(read.length);
        bool all_skipped = false;
        read.succeeded =
            read_through_writes(*read.storage, read.offset, read.length, read.data->data(), read.verify, all_skipped);
        {
            lock_t guard(storage_lock());
            reading_ = nullptr;
            // Cancelled meanwhile: its task no longer wants it.
            if (!read_queue_.empty() && read_queue_.front() == read) {
                read_queue_.pop_front();
                tally_.read_performed(read.length);
                completed_reads_.push_back(std::move(read));
            }
        }
        read_done_.notify_all();
        sender_.post(boost::bind(&StorageThread::dispatch_completed_reads, this),
                     "StorageThread::dispatch_completed_reads");
    }
}

void StorageThread::dispatch_completed_writes() {
    writes_dispatch_posted_ = false;
    // Each task is told once: one that leaves its writes waiting (its piece
    // manager not prepared) is not asked again. A task told may stop another
    // task, whose stop takes that task's writes, so the layouts still found
    // in the list are alive.
    std::vector<const Storage*> told;
    for (;;) {
        Storage* storage = nullptr;
        {
            lock_t guard(storage_lock());
            for (const storage_write_request_t& write : completed_writes_) {
                if (std::find(told.begin(), told.end(), write.storage) != told.end()) continue;
                storage = write.storage;
                break;
            }
        }
        if (storage == nullptr) return;
        told.push_back(storage);
        if (StorageCallback* task = storage->task()) task->on_writes_done();
    }
}

void StorageThread::dispatch_completed_reads() {
    for (;;) {
        storage_read_request_t read;
        {
            lock_t guard(storage_lock());
            if (completed_reads_.empty()) return;
            read = completed_reads_.front();
        }
        if (read.loaded) read.loaded(read.succeeded ? read.data : boost::shared_ptr<Core_Common::vector_buffer>());
        if (StorageCallback* task = read.storage ? read.storage->task() : nullptr) {
            task->on_block_read(read.piece, read.begin, read.length,
                                read.succeeded ? read.data : boost::shared_ptr<Core_Common::vector_buffer>());
        }
        lock_t guard(storage_lock());
        if (!completed_reads_.empty() && completed_reads_.front() == read) {
            completed_reads_.pop_front();
            tally_.read_gone(read.storage, read.piece, read.begin, read.length, false);
        }
    }
}

}  // namespace Core_BitTorrent
