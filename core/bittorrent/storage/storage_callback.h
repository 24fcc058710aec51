#pragma once
// What a task's file layout (Storage) and the storage thread need of the task
// that owns them: two of its flags, its info hash, its event log, a notice
// that its file information changed, the hand-over of finished block reads
// to its peers, the notice that writes of its pieces were performed, and the
// faults of its disk work. The
// task implements it; every call comes on the GUI
// thread.
#include "core/bittorrent/base/disk_fault.h"
#include "core/common/byte_values.h"
#include "core/common/vector_buffer.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace Core_BitTorrent {

class TaskEventLog;

class StorageCallback {
public:
    virtual ~StorageCallback() = default;

    // The task's "FileEncrypted" flag (its file names; the entries get the
    // flag's value for their transfers from Storage::set_files_encrypted).
    virtual const bool* file_encrypted_flag() const = 0;
    // The task's "SimpleFileName" flag.
    virtual bool simple_file_name() const = 0;
    virtual const Core_Common::sha1_hash_t& info_hash() const = 0;
    // The task's events and debug lines.
    virtual TaskEventLog& event_log() = 0;
    // The list of files was rebuilt: the task marks its file information as
    // changed (both of its flags).
    virtual void on_file_info_changed() = 0;
    // A queued read finished; every peer of the task is offered the block.
    // `data` is null when the read failed (the peers reject the request).
    virtual void on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                               const boost::shared_ptr<Core_Common::vector_buffer>& data) = 0;
    // Writes of the task's pieces were performed: the task's piece manager
    // takes them now rather than at its next timer round.
    virtual void on_writes_done() = 0;
    // Disk work of the layout failed (a later batch of files that could not
    // be opened, a completed file that could not be finished): the fault
    // the work carried back, on the GUI thread. The task's one way of
    // taking a disk fault, shared with PieceManageCallback.
    virtual void on_file_error(const disk_fault_t& fault) = 0;
};

}  // namespace Core_BitTorrent
