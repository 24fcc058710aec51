/*
 * Passes saves to the writing thread through one record per file in files_, guarded by lock_.
 * queue stores the bytes under a fresh number, write_next takes them and records that number as
 * written, and written_ wakes the waiters to compare it with theirs. The disk work runs with the
 * lock released, so queueing and waiting threads are not shut out during a write.
 */
#include "core/common/background_file_writer.h"

#include "core/common/file_system.h"
#include "core/common/owner_thread_waits.h"

#include <mutex>

namespace Core_Common {

BackgroundFileWriter::BackgroundFileWriter(const std::string& thread_name) {
    thread_.start(thread_name, thread_helper::normal);
}

BackgroundFileWriter::~BackgroundFileWriter() {
    // Not counted: the owner ends with the program, after its last wait.
    std::unique_lock<ShortHoldMutex> guard(lock_);
    written_.wait(guard, [this] { return all_written(); });
}

file_save_ticket_t BackgroundFileWriter::queue(const path_t& file, std::string bytes) {
    file_save_ticket_t ticket{file, 0};
    bool post = false;
    {
        std::lock_guard<ShortHoldMutex> guard(lock_);
        file_state_t& state = files_[file];
        state.bytes = std::move(bytes);
        state.queued = ticket.number = ++last_number_;
        // One pending job per file is enough: if saves 5 and 6 arrive before it begins, it writes
        // only 6 and sets written to 6, which also releases a waiter for 5.
        post = !state.job_waiting;
        state.job_waiting = true;
    }
    if (post) thread_.post([this, file] { write_next(file); });
    return ticket;
}

void BackgroundFileWriter::write_next(const path_t& file) {
    std::string bytes;
    std::uint64_t number = 0;
    {
        std::lock_guard<ShortHoldMutex> guard(lock_);
        file_state_t& state = files_[file];
        bytes.swap(state.bytes);
        number = state.queued;
        // Cleared before the write, so that a save queued while the disk is busy posts a job of
        // its own.
        state.job_waiting = false;
        ++writes_begun_;
    }
    const bool ok = make_directories(path_parent(file)) && write_file(file, false, bytes);
    {
        std::lock_guard<ShortHoldMutex> guard(lock_);
        file_state_t& state = files_[file];
        state.written = number;
        state.result = ok;
    }
    written_.notify_all();
}

bool BackgroundFileWriter::wait(const file_save_ticket_t& ticket) {
    if (ticket.number == 0) return false;
    note_blocking_call("BackgroundFileWriter::wait");
    std::unique_lock<ShortHoldMutex> guard(lock_);
    // The reference stays valid while waiting: map insertions do not move other entries, and no
    // entry is erased.
    const file_state_t& state = files_[ticket.file];
    written_.wait(guard, [&] { return state.written >= ticket.number; });
    return state.result;
}

void BackgroundFileWriter::wait_all() {
    note_blocking_call("BackgroundFileWriter::wait");
    std::unique_lock<ShortHoldMutex> guard(lock_);
    written_.wait(guard, [this] { return all_written(); });
}

std::uint64_t BackgroundFileWriter::writes_begun() const {
    std::lock_guard<ShortHoldMutex> guard(lock_);
    return writes_begun_;
}

bool BackgroundFileWriter::all_written() const {
    for (const auto& [file, state] : files_)
        if (state.written < state.queued) return false;
    return true;
}

}  // namespace Core_Common
