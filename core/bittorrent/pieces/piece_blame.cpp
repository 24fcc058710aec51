/*
 * Remembers which peer supplied each slice of a piece and turns every hash verdict into peers to
 * blame, put on parole or vouch for. note_sender gathers the senders as data arrives, and
 * on_verified takes them out again, so each attempt starts from nothing. A failed attempt with
 * mixed senders is kept as pairs of sender and checksum, and is settled only when the same piece
 * passes. The caller should ask watching first, because without checksums a mixed failure cannot
 * be kept or compared.
 */
#include "core/bittorrent/pieces/piece_blame.h"

#include <zlib.h>

#include <algorithm>

namespace Core_BitTorrent {

void PieceBlame::note_sender(std::int32_t piece, std::uint32_t slice, std::uint32_t slice_count,
                             std::uint32_t sender) {
    if (slice >= slice_count) return;
    auto it = senders_.find(piece);
    if (it == senders_.end()) {
        // Nothing to tell apart while no peer took part.
        if (sender == no_sender) return;
        it = senders_.emplace(piece, std::vector<std::uint32_t>(slice_count, no_sender)).first;
    }
    // Another slice count means the old entries describe other byte ranges, so all of them are
    // forgotten before this one is set.
    if (it->second.size() != slice_count) it->second.assign(slice_count, no_sender);
    it->second[slice] = sender;
}

void PieceBlame::forget_senders(std::int32_t piece) { senders_.erase(piece); }

void PieceBlame::clear() {
    senders_.clear();
    failures_.clear();
    times_failed_.clear();
}

bool PieceBlame::fetch_alone(std::int32_t piece) const {
    const auto it = times_failed_.find(piece);
    return it != times_failed_.end() && it->second >= failures_to_fetch_alone;
}

std::vector<std::uint32_t> PieceBlame::distinct_peers(const std::vector<std::uint32_t>& senders) {
    std::vector<std::uint32_t> peers;
    for (const std::uint32_t s : senders) {
        if (s != no_sender && std::find(peers.begin(), peers.end(), s) == peers.end()) peers.push_back(s);
    }
    return peers;
}

// no_sender is compared like any other value: {7, 7, 7} gives 7, while {7, 7, no_sender} gives
// no_sender, so a peer is not convicted for a piece it sent only in part.
std::uint32_t PieceBlame::sole_sender(const std::vector<std::uint32_t>& senders) {
    if (senders.empty()) return no_sender;
    const std::uint32_t first = senders.front();
    return std::all_of(senders.begin(), senders.end(), [first](std::uint32_t s) { return s == first; }) ? first
                                                                                                          : no_sender;
}

bool PieceBlame::watching(std::int32_t piece) const {
    if (failures_.count(piece) != 0) return true;
    const auto it = senders_.find(piece);
    return it != senders_.end() && sole_sender(it->second) == no_sender;
}

std::vector<std::uint32_t> PieceBlame::slice_checksums(const char* data, std::uint32_t size,
                                                       std::uint32_t slice_size) {
    std::vector<std::uint32_t> out;
    if (slice_size == 0) return out;
    // The last slice may be short: 40000 bytes in slices of 16384 give three checksums, the third
    // over 7232 bytes.
    for (std::uint32_t at = 0; at < size; at += slice_size) {
        const std::uint32_t n = std::min(slice_size, size - at);
        out.push_back(static_cast<std::uint32_t>(
            ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data + at), n)));
    }
    return out;
}

piece_verdict_t PieceBlame::on_verified(std::int32_t piece, bool passed, const std::vector<std::uint32_t>& checksums) {
    piece_verdict_t verdict;
    std::vector<std::uint32_t> senders;
    if (const auto it = senders_.find(piece); it != senders_.end()) {
        // The notes belong to the attempt just judged and are removed on either verdict; left in
        // place they would charge these peers with the next attempt's data.
        senders = std::move(it->second);
        senders_.erase(it);
    }
    const std::vector<std::uint32_t> peers = distinct_peers(senders);
    if (!passed) {
        if (!peers.empty()) {
            // Failures without a peer are not counted. Once the table is full, pieces already in
            // it go on counting, but new ones are not entered and so fetch_alone stays false for
            // them.
            if (const auto it = times_failed_.find(piece); it != times_failed_.end()) {
                ++it->second;
            } else if (times_failed_.size() < max_failed_pieces) {
                times_failed_.emplace(piece, 1);
            }
        }
        // A single sender is convicted at once and the attempt is not kept, or the same failure
        // would strike it again when the piece passes.
        if (const std::uint32_t sole = sole_sender(senders); sole != no_sender) {
            verdict.blamed.push_back(sole);
            return verdict;
        }
        verdict.paroled = peers;
        // Only worth keeping when a peer took part and every slice has its
        // checksum to compare.
        if (peers.empty() || checksums.size() != senders.size()) return verdict;
        auto it = failures_.find(piece);
        if (it == failures_.end()) {
            if (failures_.size() >= max_failed_pieces) return verdict;
            it = failures_.emplace(piece, std::vector<attempt_t>()).first;
        }
        // The earliest attempts are the ones kept: a fifth failure of the same piece adds nothing.
        if (it->second.size() >= max_failures_per_piece) return verdict;
        attempt_t attempt(senders.size());
        for (std::size_t i = 0; i < senders.size(); ++i) attempt[i] = {senders[i], checksums[i]};
        it->second.push_back(std::move(attempt));
        return verdict;
    }
    verdict.vouched = peers;
    verdict.sole = sole_sender(senders);
    times_failed_.erase(piece);
    const auto it = failures_.find(piece);
    if (it == failures_.end()) return verdict;
    // Moved out before the erase, which would destroy the list being walked below.
    const std::vector<attempt_t> attempts = std::move(it->second);
    failures_.erase(it);
    for (const attempt_t& attempt : attempts) {
        // An attempt cut into another number of slices cannot be compared, and neither can any
        // attempt when the caller passed no checksums.
        if (attempt.size() != checksums.size()) continue;
        // Collected per attempt, so a peer with three bad slices in one attempt is blamed once,
        // but one that spoiled two attempts appears twice. If peers 5, 5 and 9 sent checksums A, B
        // and C and the good ones are A, B and D, only 9 is blamed.
        std::vector<std::uint32_t> spoilers;
        for (std::size_t i = 0; i < attempt.size(); ++i) {
            const sent_slice_t& s = attempt[i];
            if (s.sender != no_sender && s.checksum != checksums[i] &&
                std::find(spoilers.begin(), spoilers.end(), s.sender) == spoilers.end())
                spoilers.push_back(s.sender);
        }
        verdict.blamed.insert(verdict.blamed.end(), spoilers.begin(), spoilers.end());
    }
    return verdict;
}

}  // namespace Core_BitTorrent
