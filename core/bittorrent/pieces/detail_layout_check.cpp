/*
 * Decides whether a detail file's layout can be used with a torrent and names the first difference
 * found. The overload taking the XML root boils it down to a file list and a piece length, then
 * passes both to the other overload, which lays the torrent out in a Storage of its own and
 * compares files before pieces. The piece comparison works from the torrent's total length, which
 * by then is known to equal the detail file's. Nothing is kept between calls.
 */
#include "core/bittorrent/pieces/detail_layout_check.h"

#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/bencode.h"
#include "core/common/xml_node.h"

#include <cstdint>
#include <memory>

namespace Core_BitTorrent {

namespace {

// Files are matched by position, not by name, so a renamed file still fits. The counts must agree
// first because the loop indexes both lists with the detail file's count.
detail_layout_fault_enum compare_files(const Storage& detail, const Storage& torrent) {
    if (detail.file_count() != torrent.file_count()) return detail_file_count_differs;
    for (std::size_t i = 0; i < detail.file_count(); ++i) {
        const CFileEntry& a = detail.file(i);
        const CFileEntry& b = torrent.file(i);
        if (a.offset() != b.offset() || a.size() != b.size() || a.span() != b.span()) {
            return detail_file_size_differs;
        }
    }
    if (detail.total_length() != torrent.total_length()) return detail_file_size_differs;
    return detail_layout_fits;
}

// A piece length the detail file laid its pieces out with (0: none, the
// torrent lays them out) against the torrent's.
detail_layout_fault_enum compare_pieces(std::uint32_t piece_length, const Core_Common::bencode_tree_t& torrent,
                                        std::uint64_t total) {
    // Without a claimed piece length there is nothing to contradict, so the torrent's hashes are
    // not even looked at.
    if (piece_length == 0) return detail_layout_fits;
    std::int64_t torrent_piece_length = 0;
    std::string hashes;
    if (!torrent.get_int64("info-piece length", torrent_piece_length) || torrent_piece_length <= 0 ||
        !torrent.get_string("info-pieces", hashes)) {
        return detail_torrent_unusable;
    }
    // The torrent's value is positive here, so the cast is exact, and comparing in 64 bits keeps a
    // length above 32 bits from matching by its low half.
    if (piece_length != static_cast<std::uint64_t>(torrent_piece_length)) return detail_piece_length_differs;
    // Rounds up, and an empty stream still counts as one piece. For example, 100000 bytes in
    // pieces of 32768 give 132767 / 32768 = 4 pieces, so the hashes must be exactly 80 bytes long.
    const std::uint64_t count = total == 0 ? 1 : (total + piece_length - 1) / piece_length;
    if (hashes.size() != count * 20) return detail_piece_count_differs;
    return detail_layout_fits;
}

}  // namespace

detail_layout_fault_enum detail_layout_fault(const Core_Common::xml_node_t& root, const Storage* detail_files,
                                             const Core_Common::bencode_tree_t& torrent) {
    std::unique_ptr<Storage> read;
    if (!detail_files) {
        // Owned by this call; detail_files points into it until the return, so `read` must outlive
        // every use below.
        read = std::make_unique<Storage>(nullptr);
        if (!read->load_file_list(root)) return detail_file_list_unreadable;
        detail_files = read.get();
    }
    if (detail_files->file_count() == 0 && !root.find_child_const(L"FileList")) return detail_file_list_unreadable;
    // The pieces element's figures; a detail file without the element, or
    // with a piece length no table can have (the reader passes it over),
    // claims no pieces and leaves the table to the torrent.
    std::uint32_t piece_length = 0;
    if (const Core_Common::xml_node_t* status = root.find_child_const(L"BitFieldStatus")) {
        unsigned int length = 0;
        Core_Common::xml_get_uint(*status, L"PieceLength", length);
        // The length is tested against the detail file's own total. One that fails leaves
        // piece_length at 0, which compare_pieces accepts without a check.
        if (PieceManageData::usable_piece_length(detail_files->total_length(), length)) piece_length = length;
    }
    return detail_layout_fault(*detail_files, piece_length, torrent);
}

detail_layout_fault_enum detail_layout_fault(const Storage& detail_files, std::uint32_t piece_length,
                                             const Core_Common::bencode_tree_t& torrent) {
    Storage from_torrent(nullptr);
    if (!from_torrent.load_from_torrent(torrent)) return detail_torrent_unusable;
    const detail_layout_fault_enum files = compare_files(detail_files, from_torrent);
    if (files != detail_layout_fits) return files;
    return compare_pieces(piece_length, torrent, from_torrent.total_length());
}

const char* detail_layout_fault_text(detail_layout_fault_enum fault) {
    switch (fault) {
        case detail_layout_fits:
            return "the detail file fits the torrent";
        case detail_torrent_unusable:
            return "the torrent gives no layout to compare the detail file with";
        case detail_file_list_unreadable:
            return "the detail file's file list cannot be read";
        case detail_file_count_differs:
            return "the detail file lists another number of files than the torrent";
        case detail_file_size_differs:
            return "the detail file gives a file another size than the torrent";
        case detail_piece_length_differs:
            return "the detail file's piece length is not the torrent's";
        case detail_piece_count_differs:
            return "the detail file's pieces do not match the torrent's";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "";
}

}  // namespace Core_BitTorrent
