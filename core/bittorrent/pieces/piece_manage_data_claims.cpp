// The claims of a task's detail file: the pieces it says are present,
// checked on the PieceCheckWorker while the task runs before the download
// may complete over them.
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_callback.h"

#include <string>
#include <utility>

namespace Core_BitTorrent {

void PieceManageData::take_detail_claims() {
    claims_.clear();
    next_claim_ = 0;
    claim_checking_ = -1;
    bool every_selected_verified = true;
    for (const std::uint8_t s : piece_states_) {
        if (piece_priority_of(s) != 0 && piece_state_of(s) != piece_verified) every_selected_verified = false;
    }
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        const std::uint8_t state = piece_state_of(piece_states_[i]);
        const bool claimed = state == piece_unchecked || (state == piece_verified && !every_selected_verified);
        if (!claimed) continue;
        restore_state(static_cast<std::int32_t>(i), piece_unchecked);
        claims_.push_back(static_cast<std::int32_t>(i));
    }
    rest_at_claims_ = missing_count_;
    if (!claims_.empty()) {
        log_info(L"pieces the detail file claims, to be checked: " + std::to_wstring(claims_.size()));
    }
}

bool PieceManageData::claim_open(std::int32_t piece) const {
    return valid_piece(piece) && state_of(piece) == piece_unchecked;
}

bool PieceManageData::claims_pending() const {
    const auto selected_open = [this](std::int32_t piece) {
        return claim_open(piece) && piece_priority_of(piece_states_[piece]) != 0;
    };
    if (claim_checking_ >= 0 && selected_open(claim_checking_)) return true;
    for (std::size_t i = next_claim_; i < claims_.size(); ++i) {
        if (selected_open(claims_[i])) return true;
    }
    return false;
}

std::size_t PieceManageData::claims_due() const {
    if (missing_count_ == 0 || rest_at_claims_ == 0) return claims_.size();
    const std::uint64_t done = rest_at_claims_ > missing_count_ ? rest_at_claims_ - missing_count_ : 0;
    // One ahead of the download's progress, so the last ones do not all
    // wait for its end.
    return static_cast<std::size_t>(claims_.size() * done / rest_at_claims_) + 1;
}

void PieceManageData::pace_claim_checks() {
    if (claims_.empty() || prepared_ <= 0 || checks_here_) return;
    if (claim_checking_ >= 0) {
        if (checking_.count(claim_checking_) != 0) return;
        // Its check was called off (a stop of the checks, a reset): when
        // still open it is handed out again.
        const std::int32_t piece = std::exchange(claim_checking_, -1);
        if (claim_open(piece) && !(piece_states_[piece] & piece_cached_bit)) {
            claim_checking_ = piece;
            post_worker_check(piece);
            return;
        }
    }
    while (next_claim_ < claims_.size() && !claim_open(claims_[next_claim_])) ++next_claim_;
    if (next_claim_ >= claims_.size() || next_claim_ >= claims_due()) return;
    const std::int32_t piece = claims_[next_claim_];
    // Being checked for an upload (its copy in the cache, or its files):
    // that verdict settles it, and the pass goes on after it.
    if (checking_.count(piece) != 0 || (piece_states_[piece] & piece_cached_bit)) return;
    ++next_claim_;
    claim_checking_ = piece;
    post_worker_check(piece);
}

void PieceManageData::on_claim_check(std::int32_t piece, const piece_check_result_t& result) {
    if (claim_open(piece)) {
        const bool passed = result.read && hash_manage_.is_piece_hash(piece, result.digest.data());
        if (passed) {
            ++claims_passed_;
            set_state(piece, piece_verified);
        } else {
            ++claims_failed_;
            const std::uint32_t size = piece_size(piece);
            log_error(L"the detail file's claim of piece " + std::to_wstring(piece) +
                      (result.read ? L" failed its check" : L" could not be read") + L", size = " +
                      std::to_wstring(size) + L"; it is fetched again");
            storage_.remove_downloaded(piece_offset(piece), size);
            set_state(piece, piece_missing);
            piece_part_list_->drop_piece(piece);
            if (StorageCallback* task = storage_.task()) {
                task->event_log().add_event_param2(event_piece_verify_failed, L"PIECE_INDEX", std::to_wstring(piece),
                                                   L"DROP_SIZE", std::to_wstring(size / 1024) + L" KB");
            }
            if (callback_) callback_->on_claim_failed(piece);
        }
        if (callback_) callback_->on_progress_changed();
    }
    pace_claim_checks();
}

}  // namespace Core_BitTorrent
