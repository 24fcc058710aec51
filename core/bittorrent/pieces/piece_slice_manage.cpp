/*
 * Tracks which slices of one piece are free, requested or filled, and which sources asked for
 * them. State bits change only in set_state, which moves four counters and two search hints by the
 * difference between old and new bits; the bulk changes and the restore from text go through it
 * for that reason. The two searches start from the hints instead of scanning the table. Request
 * counts per slice and per source are separate ledgers that set_state does not touch, so a caller
 * has to keep them in step with the state bits.
 */
#include "core/bittorrent/pieces/piece_slice_manage.h"

#include <algorithm>
#include <limits>

namespace Core_BitTorrent {

// The table is sized from the parameter, not from piece_size_: slices_ is declared first and so is
// initialised before piece_size_ has a value.
PieceSliceManage::PieceSliceManage(std::uint32_t size) : slices_(slice_count_of(size)), piece_size_(size) {}

// Rounds up, in 64 bits so that a size near 4 GiB does not wrap: 40000 bytes give (40000 + 16383)
// / 16384 = 3 slices.
std::uint32_t PieceSliceManage::slice_count_of(std::uint32_t piece_size) {
    // A piece of size 0 still has one (empty) slice.
    return std::max<std::uint32_t>(1, (piece_size + (default_slice_size - 1ull)) / default_slice_size);
}

std::uint32_t PieceSliceManage::slice_length(std::uint32_t index) const {
    const std::uint64_t start = std::uint64_t{index} * default_slice_size;
    // Keeps the unsigned subtraction below from wrapping, and gives 0 for the one slice of an
    // empty piece. With 40000 bytes, slice 2 starts at 32768 and has 7232 bytes.
    if (start >= piece_size_) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(default_slice_size, piece_size_ - start));
}

void PieceSliceManage::set_state(std::uint32_t index, std::uint8_t state) {
    const std::uint8_t old = slices_[index].state;
    if (old == state) return;
    slices_[index].state = state;
    // Each counter moves by new minus old. A loss is 0 - 1 in unsigned arithmetic, which wraps and
    // so takes one off the sum. Going from 0x80 to 0x40 leaves touched alone, adds one to data and
    // written, and takes one from waiting.
    touched_count_ += static_cast<std::uint32_t>(!is_free(state)) - static_cast<std::uint32_t>(!is_free(old));
    data_count_ += static_cast<std::uint32_t>(has_data(state)) - static_cast<std::uint32_t>(has_data(old));
    written_count_ += static_cast<std::uint32_t>((state & slice_written) != 0) -
                      static_cast<std::uint32_t>((old & slice_written) != 0);
    waiting_count_ += static_cast<std::uint32_t>(is_requested_without_data(state)) -
                      static_cast<std::uint32_t>(is_requested_without_data(old));
    // Hints are only lowered here and only raised by the searches. Without this a search would
    // start above a slice just given up and miss it.
    if (is_free(state)) free_hint_ = std::min(free_hint_, index);
    if (is_requested_without_data(state)) waiting_hint_ = std::min(waiting_hint_, index);
}

void PieceSliceManage::count_slice_request(std::uint32_t index) {
    std::uint8_t& count = slices_[index].request_count;
    if (count < std::numeric_limits<std::uint8_t>::max()) ++count;
}

std::uint8_t PieceSliceManage::withdraw_slice_request(std::uint32_t index) {
    std::uint8_t& count = slices_[index].request_count;
    if (count > 0) --count;
    return count;
}

void PieceSliceManage::forget_cached_data() {
    if (data_count_ == 0) return;
    for (std::uint32_t i = 0; i < slice_count(); ++i) {
        // A slice held only in the cache (0x20) becomes free and can be picked again; one also on
        // disk (0x60) keeps 0x40.
        set_state(i, static_cast<std::uint8_t>(slices_[i].state & ~slice_cached));
    }
}

void PieceSliceManage::mark_data_stored(std::uint8_t store_bit) {
    if (data_count_ == 0) return;
    for (std::uint32_t i = 0; i < slice_count(); ++i) {
        // The bit is added to those already there, so a cached slice marked as written goes from
        // 0x20 to 0x60.
        if (has_data(slices_[i].state)) set_state(i, static_cast<std::uint8_t>(slices_[i].state | store_bit));
    }
}

std::string PieceSliceManage::to_slice_text() const {
    std::string text((slices_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < slices_.size(); ++i) {
        // Slice 9 lands in byte 1 under mask 0x80 >> 1 = 0x40. from_slice_text reads the same bit
        // order.
        if (slices_[i].state & slice_written) text[i / 8] = static_cast<char>(text[i / 8] | (0x80 >> (i % 8)));
    }
    return text;
}

bool PieceSliceManage::from_slice_text(const std::string& text) {
    if (text.size() < (slices_.size() + 7) / 8) return false;
    bool restored = false;
    for (std::uint32_t i = 0; i < slice_count(); ++i) {
        if (static_cast<std::uint8_t>(text[i / 8]) & (0x80 >> (i % 8))) {
            set_state(i, static_cast<std::uint8_t>((slices_[i].state & ~slice_requested) | slice_written));
            restored = true;
        }
    }
    // Assigned rather than incremented, so restoring twice still counts once. While this entry
    // stands, only_contributor answers false for a real source.
    if (restored) contributors_[source_kind_unknown][0] = 1;
    return true;
}

std::int32_t PieceSliceManage::first_free_slice() const {
    // Also guarantees that the loop below ends: some slice is free, and none lies below the hint.
    if (touched_count_ == slices_.size()) return -1;
    while (!is_free(slices_[free_hint_].state)) ++free_hint_;
    return static_cast<std::int32_t>(free_hint_);
}

std::int32_t PieceSliceManage::first_requested_without_data() const {
    // The same guard for the waiting hint: with a count above zero the loop must meet a match
    // before the table ends.
    if (waiting_count_ == 0) return -1;
    while (!is_requested_without_data(slices_[waiting_hint_].state)) ++waiting_hint_;
    return static_cast<std::int32_t>(waiting_hint_);
}

void PieceSliceManage::ranges_with(std::uint8_t bits, std::vector<slice_range_t>& out) const {
    const std::uint32_t count = slice_count();
    for (std::uint32_t i = 0; i < count;) {
        // Both data bits are compared exactly, so a slice on disk and in the cache (0x60) falls in
        // neither kind of run. The request flag is ignored.
        if ((slices_[i].state & slice_data_bits) != bits) {
            ++i;
            continue;
        }
        std::uint32_t end = i + 1;
        while (end < count && (slices_[end].state & slice_data_bits) == bits) ++end;
        // Only the last slice of a run can be short: slices 0 to 2 of a 40000-byte piece give 2 *
        // 16384 + 7232 = 40000.
        out.push_back({slice_offset(i), default_slice_size * (end - 1 - i) + slice_length(end - 1)});
        i = end;
    }
}

void PieceSliceManage::written_ranges(std::vector<slice_range_t>& out) const { ranges_with(slice_written, out); }

void PieceSliceManage::cached_ranges(std::vector<slice_range_t>& out) const { ranges_with(slice_cached, out); }

void PieceSliceManage::count_request(std::int32_t kind, std::uint32_t identity) {
    // A source not seen before is inserted with count zero; the count stops at 127.
    std::int8_t& count = contributors_[kind][identity];
    if (count < std::numeric_limits<std::int8_t>::max()) ++count;
}

void PieceSliceManage::drop_contribution(const slice_log_sink_t& sink, std::int32_t piece, std::uint32_t identity,
                                         std::int32_t kind) {
    std::int8_t& count = contributors_[kind][identity];
    if (count > 0) {
        --count;
    } else if (sink) {
        sink(L"peer_del[ERROR]: piece #" + std::to_wstring(piece) + L" : peer_id=" + std::to_wstring(identity) +
             source_kind_label(kind));
    }
}

std::int32_t PieceSliceManage::source_requests(std::int32_t kind, std::uint32_t identity) const {
    // Looks up with find, so that asking about an unknown source adds no entry.
    const auto sources = contributors_.find(kind);
    if (sources == contributors_.end()) return 0;
    const auto count = sources->second.find(identity);
    return count == sources->second.end() ? 0 : count->second;
}

std::uint32_t PieceSliceManage::contributor_count() const {
    std::uint32_t n = 0;
    for (const auto& [kind, sources] : contributors_) {
        for (const auto& [identity, count] : sources) {
            // Entries stay in the map after their count drops to zero, so the map's size would
            // count sources that have withdrawn.
            if (count > 0) ++n;
        }
    }
    return n;
}

bool PieceSliceManage::only_contributor(std::int32_t kind, std::uint32_t identity) const {
    bool named = false;
    for (const auto& [k, sources] : contributors_) {
        for (const auto& [id, count] : sources) {
            if (count <= 0) continue;
            if (k != kind || id != identity) return false;
            named = true;
        }
    }
    // Still false here when no source has a counted request.
    return named;
}

void PieceSliceManage::forget_contributors() {
    contributors_.clear();
    if (data_count_ != 0) contributors_[source_kind_unknown][0] = 1;
}

const wchar_t* PieceSliceManage::source_kind_label(std::int32_t kind) {
    switch (kind) {
        case source_kind_bt: return L"(bt)";
        case source_kind_p2sp: return L"(p2sp)";
        case source_kind_emule: return L"(emule)";
        case source_kind_piece_part: return L"(piece_part)";
        default: return L"(unknown_peer)";
    }
}

}  // namespace Core_BitTorrent
