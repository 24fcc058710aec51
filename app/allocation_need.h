#pragma once
// What a download still needs of its volume before it can be complete: the
// free-space question at Download Now! counts this, not the bytes still to
// download, so a restart whose files were already allocated in full (the
// program preallocates them) is not warned about space it already holds.
#include "core/bittorrent/task/bittorrent_task_wrapper.h"

#include <cstdint>
#include <string>
#include <vector>

// Per file that is not skipped: its length less what the volume already
// holds for it under `data_folder` (the final name or the unfinished one,
// whichever holds more).
std::uint64_t bytes_still_to_allocate(const std::vector<Core_BitTorrent::task_file_t>& files,
                                      const std::wstring& data_folder);
