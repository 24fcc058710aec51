#pragma once
// What the process-wide pool of data-file descriptors (FileHandlePool) asks
// of a holder of one of them: a data file's entry implements it. The pool
// takes a descriptor back only from a holder it could lock without waiting,
// so a holder busy on another thread is passed over; the holder stays open
// and takes a descriptor again at its next transfer. The holder owns its
// descriptor; the pool only keeps the order of use.
namespace Core_BitTorrent {

class PooledFileHandler {
public:
    // The holder's own lock, the one it holds while it uses its descriptor.
    virtual bool try_lock_handle() = 0;
    virtual void unlock_handle() = 0;
    // Called with that lock held: the descriptor is closed, the holder stays
    // open.
    virtual void lend_back_handle() = 0;

protected:
    ~PooledFileHandler() = default;
};

}  // namespace Core_BitTorrent
