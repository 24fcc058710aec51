#pragma once
// Whether a torrent's files can be stored at all, told before anything is
// written: a torrent without files, whose piece length the program does not
// take (a piece is held, checked and counted in 32-bit sizes: at most
// 1 GiB), or whose "pieces" do not cover its length, can never complete; a file whose path ends in an empty element
// names a folder yet holds bytes; and a path longer than the system takes
// can never be created under the chosen folder. Each of these once started
// and sat at 0 B for good. The packaging tool refuses such a package and the
// program refuses such a torrent, each naming the reason.
//
// Free functions on the decoded torrent; any thread.
#include <string>

namespace Core_Common {
class bencode_tree_t;
}

namespace Core_BitTorrent {

enum torrent_layout_fault_enum {
    layout_fine = 0,
    layout_no_files,              // neither "length" nor any file in "files"
    layout_piece_length_refused,  // "piece length" missing, not above 0, above 1 GiB, or too many pieces
    layout_piece_count_mismatch,  // "pieces" is not 20 bytes per piece of the length
    layout_empty_last_element,    // a file's path ends in an empty element
    layout_path_too_long,         // a file's path exceeds what the system takes
};

// The first fault of the torrent's layout; the path length is checked only
// when a save folder is given (the folder that will hold the torrent's name).
torrent_layout_fault_enum torrent_layout_fault(const Core_Common::bencode_tree_t& torrent,
                                               const std::wstring& save_folder = std::wstring());

// An English sentence for tools and logs.
const char* torrent_layout_fault_text(torrent_layout_fault_enum fault);

}  // namespace Core_BitTorrent
