#pragma once
// What the piece manager reports to its task. The task implements it; every
// call comes on the GUI thread except `on_hash_check_finished`, which comes
// on the hash-check thread.
#include "core/bittorrent/base/disk_fault.h"
#include "core/bittorrent/pieces/piece_blame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class PieceManageCallback {
public:
    virtual ~PieceManageCallback() = default;

    // A piece was counted as downloaded; fully_selected is the piece's
    // fully-selected bit (only such pieces are announced to peers).
    virtual void on_me_have_piece(std::int32_t piece, bool fully_selected) = 0;
    // A piece failed verification, or an unchecked piece was found bad while
    // serving it; the task counts its size as failed download.
    virtual void on_piece_failed(std::int32_t piece) = 0;
    // A received block was not used.
    virtual void on_data_discarded(std::int32_t piece, std::int32_t slice, std::uint32_t length,
                                   std::uint32_t source) = 0;
    // The torrent's piece data is unusable: 0 its files could not be built,
    // 1 no "info-pieces", 2 no "info-piece length" or a wrong "info-pieces"
    // length.
    virtual void on_task_event(int code) = 0;
    // After every counted piece.
    virtual void on_progress_changed() = 0;
    // A fault of the disk (a read or write that failed, a data file gone or
    // shorter than its verified data, a file that cannot be opened): the
    // one way such a fault reaches the task, which stops and tells its
    // owner. `file_error` of the piece manager holds fault.error.
    virtual void on_file_error(const disk_fault_t& fault) = 0;
    // Files (indices) that became complete with the last counted piece.
    virtual void on_file_event(const std::vector<std::int32_t>& files) = 0;
    // The hash-check thread ended.
    virtual void on_hash_check_finished() = 0;
    // The peer with this serial sent bad data into the piece (alone, or
    // found out by comparing a failed attempt with the good data): it loses
    // the piece and takes a strike.
    virtual void on_sender_blamed(std::int32_t /*piece*/, std::uint32_t /*serial*/) {}
    // The piece was judged: the peers of a failed mixed piece go on parole,
    // those of a passed piece are vouched for.
    virtual void on_piece_verdict(std::int32_t /*piece*/, const piece_verdict_t& /*verdict*/) {}
    // A piece the detail file claimed was found bad on the disk: it is
    // wanted again (no peer sent it, so nobody is blamed or charged).
    virtual void on_claim_failed(std::int32_t /*piece*/) {}
};

}  // namespace Core_BitTorrent
