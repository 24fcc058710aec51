#pragma once
// The process-wide pool of open data-file handles. A task may have more
// files than the process has descriptors (a torrent of 3,000 files under the
// usual limit of 1,024), so a file entry that is open keeps its descriptor
// only while it is among the most recently used: the pool holds at most
// `capacity` descriptors of data files, and opening one more lends back the
// least recently used one. Its entry stays open in every other respect (its
// mode, valid-data length and state) and takes a descriptor again at its
// next read or write. A descriptor the system refuses for lack of room
// (EMFILE, ENFILE) is a passing shortage, not a fault of the disk: the step
// is tried again once the pool lent back what it holds, or after a short
// wait when it held nothing to give; only a shortage that lasts through the
// waits is reported as the step's error. Every step of the data path that
// takes a descriptor (a data file, its folders, the detail and piece-part
// files) runs through it.
//
// Entries call it from the GUI thread, the storage thread and hash-check
// threads while they hold their own lock. The pool never waits for another
// entry's lock: an entry that is busy on another thread is passed over, so
// the pool may briefly hold more than its capacity. Owned by nobody: one
// instance lives for the process.
#include "core/bittorrent/files/pooled_file_handler.h"
#include "core/common/file_t.h"

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace Core_BitTorrent {

class FileHandlePool {
public:
    // libtorrent's default keeps about as many.
    static constexpr std::size_t default_capacity = 40;

    static FileHandlePool& instance();

    // Waits before another try while no descriptor is free and the pool
    // has none to lend back: 10 ms, doubled at each of these rounds.
    static constexpr unsigned shortage_waits = 5;

    // Runs `step`, which takes descriptors and returns 0 or the errno value
    // of its failure. While the system has no descriptor left, lends back
    // every descriptor the pool can (never `keep`'s) and runs it again;
    // when there was nothing to lend back, waits first (up to
    // `shortage_waits` times), so that descriptors other parts of the
    // process hold for a moment (connections) come free. The error of the
    // last run.
    int run_with_descriptors(const std::function<int()>& step, const PooledFileHandler* keep = nullptr);
    // Opens `file` at path like file_t::open_beneath, through
    // run_with_descriptors. Raises the system error of the last try.
    void open(PooledFileHandler& entry, Core_Common::file_t& file, const Core_Common::path_t& root,
              const Core_Common::path_t& relative, bool read_only, bool unbuffered, bool create);
    // The entry (whose lock the caller holds) has just used its descriptor:
    // it becomes the most recently used.
    void used(PooledFileHandler& entry);
    // The entry's descriptor was closed.
    void closed(PooledFileHandler& entry);

    std::size_t capacity() const;
    // Test seam and tuning: at least one.
    void set_capacity(std::size_t capacity);
    // Descriptors of data files open now.
    std::size_t open_count() const;
    // Descriptors lent back since the process started.
    std::size_t lent_back_count() const;
    // Test seam: what a wait for free descriptors does (it is told the
    // round, from 0); empty restores the sleep.
    void set_shortage_wait(std::function<void(unsigned round)> wait);

private:
    FileHandlePool() = default;
    // Takes descriptors back from the least recently used entries (never
    // `keep`) until at most `limit` remain or none can be taken; how many it
    // took.
    std::size_t lend_back_down_to(std::size_t limit, const PooledFileHandler* keep);

    mutable std::mutex lock_;
    std::size_t capacity_ = default_capacity;
    std::size_t lent_back_ = 0;
    std::function<void(unsigned round)> shortage_wait_;
    std::list<PooledFileHandler*> recent_;  // most recently used first
    std::unordered_map<const PooledFileHandler*, std::list<PooledFileHandler*>::iterator> where_;
};

}  // namespace Core_BitTorrent
