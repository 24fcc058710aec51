/*
 * Sums, over the files that are not skipped, the part of each length not yet backed by allocated
 * space on the volume.
 */
#include "app/allocation_need.h"

#include "core/bittorrent/files/file_entry.h"
#include "core/common/file_system.h"
#include "core/common/path.h"

#include <algorithm>

std::uint64_t bytes_still_to_allocate(const std::vector<Core_BitTorrent::task_file_t>& files,
                                      const std::wstring& data_folder) {
    const Core_Common::path_t folder = Core_Common::to_path(data_folder);
    std::uint64_t needed = 0;
    for (const Core_BitTorrent::task_file_t& file : files) {
        if (file.priority == -1) continue;
        const std::wstring path =
            Core_Common::path_native_string(Core_Common::path_join(folder, Core_Common::to_path(file.relative_path)));
        const std::uint64_t held =
            std::max(Core_Common::allocated_size_or_zero(Core_Common::to_path(path)),
                     Core_Common::allocated_size_or_zero(
                         Core_Common::to_path(path + Core_BitTorrent::CFileEntry::unfinished_suffix)));
        // The min keeps the unsigned subtraction from wrapping when more is allocated than the
        // file is long: 100 bytes held in 4096 add 0, not a huge number.
        needed += file.size - std::min(file.size, held);
    }
    return needed;
}
