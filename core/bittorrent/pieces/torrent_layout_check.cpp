/*
 * Puts a decoded torrent through a fixed series of tests and returns at the first one that fails.
 * The order carries data: the loaded layout gives the total length, that length decides whether
 * the piece length is accepted, and the accepted piece length is the divisor in the piece count
 * test. The path tests come last, and the one on length needs a save folder to build full paths.
 */
#include "core/bittorrent/pieces/torrent_layout_check.h"

#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/bencode.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"

#include <climits>
#include <cstdint>

namespace Core_BitTorrent {

namespace {

bool has_files(const Core_Common::bencode_tree_t& torrent) {
    std::int64_t length = 0;
    // A single-file torrent has its length directly under "info", a multi-file one under each
    // entry of "files"; finding the first entry is enough. The value itself is not looked at.
    return torrent.get_int64("info-length", length) || torrent.get_int64("info-files-0-length", length);
}

// The torrent's "piece length" when the program takes it, else 0.
std::uint64_t taken_piece_length(const Core_Common::bencode_tree_t& torrent, std::uint64_t total) {
    std::int64_t piece_length = 0;
    // The sign is tested before the cast, since a negative length would turn into a huge unsigned
    // one.
    if (!torrent.get_int64("info-piece length", piece_length) || piece_length <= 0 ||
        !PieceManageData::usable_piece_length(total, static_cast<std::uint64_t>(piece_length))) {
        return 0;
    }
    return static_cast<std::uint64_t>(piece_length);
}

bool pieces_cover_length(const Core_Common::bencode_tree_t& torrent, std::uint64_t total,
                         std::uint64_t piece_length) {
    std::string hashes;
    if (!torrent.get_string("info-pieces", hashes)) return false;
    // Rounds up, and counts one piece for an empty torrent. A total of 40000 with pieces of 16384
    // needs 3 hashes, so 60 bytes. piece_length must not be zero here; the caller returns before
    // this on 0.
    const std::uint64_t count = total == 0 ? 1 : (total + piece_length - 1) / piece_length;
    return hashes.size() == count * 20;
}

}  // namespace

torrent_layout_fault_enum torrent_layout_fault(const Core_Common::bencode_tree_t& torrent,
                                               const std::wstring& save_folder) {
    if (!has_files(torrent)) return layout_no_files;
    Storage layout(nullptr);
    // A torrent the layout refuses for other reasons (no name, hostile
    // lengths) is refused by the task with its own event.
    if (!layout.load_from_torrent(torrent)) return layout_fine;
    const std::uint64_t piece_length = taken_piece_length(torrent, layout.total_length());
    if (piece_length == 0) return layout_piece_length_refused;
    if (!pieces_cover_length(torrent, layout.total_length(), piece_length)) return layout_piece_count_mismatch;
    for (std::size_t i = 0; i < layout.file_count(); ++i) {
        const CFileEntry& entry = layout.file(i);
        // Only files with bytes are refused; an empty file whose path ends in a separator passes.
        if (entry.size() > 0 && Core_Common::path_has_trailing_separator(Core_Common::to_path(entry.relative_path())))
            return layout_empty_last_element;
    }
    // Without a folder the full paths are unknown, so the length test is left out and the torrent
    // passes.
    if (save_folder.empty()) return layout_fine;
    layout.set_save_path(Core_Common::path_native_string(
        Core_Common::path_join(Core_Common::to_path(save_folder), Core_Common::to_path(layout.name()))));
    for (std::size_t i = 0; i < layout.file_count(); ++i) {
        // Room for the unfinished suffix and the terminating NUL.
        const std::string bytes = Core_Common::wide_to_utf8(layout.file(i).unfinished_path());
        // The limit counts bytes, not characters, hence the UTF-8 form: a non-ASCII character
        // takes two to four. Where PATH_MAX is 4096, a path of 4095 bytes passes and one of 4096
        // fails.
        if (bytes.size() >= PATH_MAX) return layout_path_too_long;
    }
    return layout_fine;
}

const char* torrent_layout_fault_text(torrent_layout_fault_enum fault) {
    switch (fault) {
        case layout_fine: return "the torrent's files can be stored";
        case layout_no_files: return "the torrent has no files";
        case layout_piece_length_refused: return "the torrent's piece length is not one the program takes (at most 1 GiB)";
        case layout_piece_count_mismatch: return "the torrent's piece count does not match its length";
        case layout_empty_last_element: return "a file's path in the torrent ends in an empty element";
        case layout_path_too_long: return "a file's path in the torrent is longer than the file system takes";
    }
    // Reached only for a value outside the enumeration; the caller gets an empty string, never
    // null.
    return "";
}

}  // namespace Core_BitTorrent
