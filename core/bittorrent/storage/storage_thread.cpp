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

Core_Common::ShortHoldMutex& storage_lock() {
    static Core_Common::ShortHoldMutex lock;
    return lock;
}

StorageThread::StorageThread() = default;

StorageThread::~StorageThread() {
    stopping_ = true;
    stop();
}

void StorageThread::start() {
    thread_advanced::start(thread_name, Core_Common::thread_helper::normal);
    worker_running_ = true;
}

void StorageThread::stop() {
    worker_running_ = false;
    thread_advanced::stop();
}

void StorageThread::post_write(storage_write_request_t request) {
    {
        lock_t guard(storage_lock());
        write_queue_.push_back(std::move(request));
    }
    post([this] { storage_worker_loop(); });
}

void StorageThread::post_read(const storage_read_request_t& request) {
    {
        lock_t guard(storage_lock());
        if (std::find(read_queue_.begin(), read_queue_.end(), request) != read_queue_.end() ||
            std::find(completed_reads_.begin(), completed_reads_.end(), request) != completed_reads_.end()) {
            return;
        }
        read_queue_.push_back(request);
    }
    post([this] { storage_worker_loop(); });
}

void StorageThread::drop_reads(const Storage* storage) {
    lock_t guard(storage_lock());
    const auto of_storage = [storage](const storage_read_request_t& r) { return r.storage == storage; };
    read_queue_.erase(std::remove_if(read_queue_.begin(), read_queue_.end(), of_storage), read_queue_.end());
    completed_reads_.erase(std::remove_if(completed_reads_.begin(), completed_reads_.end(), of_storage),
                           completed_reads_.end());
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
    std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
    const auto of_task = [storage](const storage_write_request_t& r) { return r.storage == storage; };
    std::erase_if(write_queue_, [&](const storage_write_request_t& r) { return of_task(r) && !r.in_progress; });
    const auto none_queued = [&] { return !has_queued_write(storage, -1); };
    if (!none_queued()) {
        Core_Common::note_blocking_call("StorageThread::cancel_writes");
        write_done_.wait(guard, none_queued);
    }
    std::erase_if(completed_writes_, of_task);
}

void StorageThread::wait_for_writes(const Storage* storage) {
    std::unique_lock<Core_Common::ShortHoldMutex> guard(storage_lock());
    const auto none_queued = [&] { return !has_queued_write(storage, -1); };
    if (none_queued()) return;
    Core_Common::note_blocking_call("StorageThread::wait_for_writes");
    write_done_.wait(guard, none_queued);
}

bool StorageThread::has_queued_write(const Storage* storage, std::int32_t piece) const {
    lock_t guard(storage_lock());
    return std::any_of(write_queue_.begin(), write_queue_.end(), [&](const storage_write_request_t& r) {
        return r.storage == storage && (piece == -1 || r.piece == piece);
    });
}

std::vector<std::int32_t> StorageThread::pieces_not_yet_written(const Storage* storage) const {
    std::vector<std::int32_t> pieces;
    {
        lock_t guard(storage_lock());
        for (const auto* queue : {&write_queue_, &completed_writes_}) {
            for (const storage_write_request_t& r : *queue) {
                if (r.storage == storage && r.piece >= 0) pieces.push_back(r.piece);
            }
        }
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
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
    std::uint64_t bytes = 0;
    for (const storage_write_request_t& r : write_queue_) {
        if (!r.in_progress) bytes += r.data.size();
    }
    return bytes;
}

std::uint64_t StorageThread::pending_read_bytes() const {
    lock_t guard(storage_lock());
    std::uint64_t bytes = 0;
    for (const storage_read_request_t& r : read_queue_) bytes += r.length;
    return bytes;
}

bool StorageThread::take_completed_write(const Storage* storage, storage_write_request_t& out) {
    lock_t guard(storage_lock());
    const auto it = std::find_if(completed_writes_.begin(), completed_writes_.end(),
                                 [storage](const storage_write_request_t& r) { return r.storage == storage; });
    if (it == completed_writes_.end()) return false;
    out = std::move(*it);
    completed_writes_.erase(it);
    return true;
}

bool StorageThread::has_completed_write(const Storage* storage) const {
    lock_t guard(storage_lock());
    return std::any_of(completed_writes_.begin(), completed_writes_.end(),
                       [storage](const storage_write_request_t& r) { return r.storage == storage; });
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
                front.in_progress = true;
                // The worker shares the bytes; the queued request keeps its
                // place and its bytes (has_queued_write and
                // read_through_writes see it) until the write is done.
                write = front;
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
            {
                lock_t guard(storage_lock());
                write_queue_.pop_front();
                completed_writes_.push_back(std::move(write));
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
        if (!completed_reads_.empty() && completed_reads_.front() == read) completed_reads_.pop_front();
    }
}

}  // namespace Core_BitTorrent
