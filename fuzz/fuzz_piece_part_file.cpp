// The piece-part file (the bytes of boundary pieces kept beside a download)
// as a restart finds it on disk: loaded into the index of a real task that
// has its torrent, its slots restored, and every slotted piece read back.
// Whatever the file claims, a read stays within the file's data area.
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_file.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/vector_buffer.h"
#include "fuzz/bittorrent_host.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::BitTorrentHost& host = qv_fuzz::BitTorrentHost::get();
    auto owner = host.make_sample_task();
    const std::filesystem::path file = host.folder() / "content.piece_part.qm!";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Core_BitTorrent::PiecePartList& list =
        qv_fuzz::BitTorrentHost::engine_of(*owner).piece_manage().data().piece_part_list();
    std::uint32_t piece_length = 0;
    if (Core_BitTorrent::load_piece_part_file(file.wstring(), piece_length, list)) {
        Core_BitTorrent::restore_piece_part_list(file.wstring(), list);
        for (const auto& record : std::vector<Core_BitTorrent::piece_part_record_t>(list.records())) {
            Core_Common::vector_buffer piece;
            Core_BitTorrent::read_piece_from_piece_part_file(list, file.wstring(), record.piece, piece);
        }
    }
    owner.reset();
    qv_fuzz::BitTorrentHost::pump();
    return 0;
}
