#pragma once
// What the finished-file mover needs of the task that owns it. The task
// implements it; every call comes on the GUI thread: the reads when the move
// starts, the rest from the mover's finish message, in the order listed.
#include "core/bittorrent/base/internal_task_event.h"
#include "core/common/path.h"

#include <boost/system/error_code.hpp>

#include <string>

namespace Core_BitTorrent {

class Storage;

class FinishedFileMoverCallback {
public:
    virtual ~FinishedFileMoverCallback() = default;

    // The folder the download lies in, and its name there (the single file,
    // or the top folder of a multi-file torrent).
    virtual std::wstring save_folder() const = 0;
    virtual std::wstring save_name() const = 0;
    // The folder the finished download goes to; empty: nowhere.
    virtual Core_Common::path_t move_target() const = 0;
    // The file layout: its single-file flag and its files (relative path,
    // size, progress).
    virtual const Storage& storage() const = 0;

    // Why the move failed (the piece manager's finish error); not called
    // after a success or a cancelled copy.
    virtual void set_finish_error(const boost::system::error_code& error) = 0;
    // The data now lies under this folder (the native form of the target).
    virtual void set_save_folder(const std::wstring& folder) = 0;
    // The move ended (internal_event_file_move_finished); the mover's result
    // tells how.
    virtual void on_internal_event(internal_task_event_enum event) = 0;
};

}  // namespace Core_BitTorrent
