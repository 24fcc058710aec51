#pragma once
// Whether a task's detail file describes the layout of the torrent it is
// resumed for. The detail file is input like any other: its file list, each
// file's size, its piece length and so its piece count must be the
// torrent's, or nothing it says about pieces means anything (a size of 0
// showed a finished download of nothing, a doubled size or a halved piece
// length a download that never fetched a byte). A detail file that does
// not fit is not used; the task is laid out from the torrent and the data
// on disk is checked.
//
// Free functions on the parsed documents; any thread.
#include <cstdint>
#include <string>

namespace Core_Common {
class bencode_tree_t;
class xml_node_t;
}  // namespace Core_Common

namespace Core_BitTorrent {

class Storage;

enum detail_layout_fault_enum {
    detail_layout_fits = 0,
    detail_torrent_unusable,          // the torrent itself gives no layout to compare with
    detail_file_list_unreadable,      // "FileList" missing or not tiling the stream
    detail_file_count_differs,        // another number of files
    detail_file_size_differs,         // a file of another size or place in the stream
    detail_piece_length_differs,      // "PieceLength" is not the torrent's
    detail_piece_count_differs,       // the pieces do not cover the torrent's length as its hashes do
};

// The first difference between the detail file under `root` and the
// torrent. `detail_files` is the detail file's "FileList" already read into
// a layout, when the caller has one (null: it is read here).
detail_layout_fault_enum detail_layout_fault(const Core_Common::xml_node_t& root, const Storage* detail_files,
                                             const Core_Common::bencode_tree_t& torrent);

// The same for a layout already taken from a detail file: its files, and
// the piece length its pieces were laid out with (0: none, the torrent
// lays them out).
detail_layout_fault_enum detail_layout_fault(const Storage& detail_files, std::uint32_t piece_length,
                                             const Core_Common::bencode_tree_t& torrent);

// An English sentence for the task's log.
const char* detail_layout_fault_text(detail_layout_fault_enum fault);

}  // namespace Core_BitTorrent
