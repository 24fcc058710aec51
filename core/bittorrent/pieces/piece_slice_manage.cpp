#include "core/bittorrent/pieces/piece_slice_manage.h"

#include <algorithm>
#include <limits>

namespace Core_BitTorrent {

PieceSliceManage::PieceSliceManage(std::uint32_t size) : slices(slice_count_of(size)), piece_size(size) {}

std::uint32_t PieceSliceManage::slice_count_of(std::uint32_t piece_size) {
    // A piece of size 0 still has one (empty) slice.
    return std::max<std::uint32_t>(1, (piece_size + (default_slice_size - 1ull)) / default_slice_size);
}

std::uint32_t PieceSliceManage::slice_length(std::uint32_t index) const {
    const std::uint64_t start = std::uint64_t{index} * slice_size;
    if (start >= piece_size) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(slice_size, piece_size - start));
}

std::string PieceSliceManage::to_slice_text() const {
    std::string text((slices.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (slices[i].state & slice_written) text[i / 8] = static_cast<char>(text[i / 8] | (0x80 >> (i % 8)));
    }
    return text;
}

bool PieceSliceManage::from_slice_text(const std::string& text) {
    if (text.size() < (slices.size() + 7) / 8) return false;
    bool restored = false;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (static_cast<std::uint8_t>(text[i / 8]) & (0x80 >> (i % 8))) {
            slices[i].state = static_cast<std::uint8_t>((slices[i].state & ~slice_requested) | slice_written);
            restored = true;
        }
    }
    if (restored) contributors[source_kind_unknown][0] = 1;
    return true;
}

bool PieceSliceManage::is_untouched() const {
    return std::all_of(slices.begin(), slices.end(), [](const slice_entry_t& s) {
        return (s.state & (slice_requested | slice_data_bits)) == 0;
    });
}

bool PieceSliceManage::all_slices_have_data() const {
    return std::all_of(slices.begin(), slices.end(), [](const slice_entry_t& s) { return has_data(s.state); });
}

std::int32_t PieceSliceManage::first_free_slice() const {
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if ((slices[i].state & (slice_requested | slice_data_bits)) == 0) return static_cast<std::int32_t>(i);
    }
    return -1;
}

std::int32_t PieceSliceManage::first_requested_without_data() const {
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (is_requested_without_data(slices[i].state)) return static_cast<std::int32_t>(i);
    }
    return -1;
}

void PieceSliceManage::ranges_with(std::uint8_t bits, std::vector<slice_range_t>& out) const {
    const auto count = static_cast<std::uint32_t>(slices.size());
    for (std::uint32_t i = 0; i < count;) {
        if ((slices[i].state & slice_data_bits) != bits) {
            ++i;
            continue;
        }
        std::uint32_t end = i + 1;
        while (end < count && (slices[end].state & slice_data_bits) == bits) ++end;
        out.push_back({slice_offset(i), slice_size * (end - 1 - i) + slice_length(end - 1)});
        i = end;
    }
}

void PieceSliceManage::written_ranges(std::vector<slice_range_t>& out) const { ranges_with(slice_written, out); }

void PieceSliceManage::cached_ranges(std::vector<slice_range_t>& out) const { ranges_with(slice_cached, out); }

void PieceSliceManage::count_request(std::int32_t kind, std::uint32_t identity) {
    std::int8_t& count = contributors[kind][identity];
    if (count < std::numeric_limits<std::int8_t>::max()) ++count;
}

void PieceSliceManage::drop_contribution(const slice_log_sink_t& sink, std::int32_t piece, std::uint32_t identity,
                                         std::int32_t kind) {
    std::int8_t& count = contributors[kind][identity];
    if (count > 0) {
        --count;
    } else if (sink) {
        sink(L"peer_del[ERROR]: piece #" + std::to_wstring(piece) + L" : peer_id=" + std::to_wstring(identity) +
             source_kind_label(kind));
    }
}

std::uint32_t PieceSliceManage::contributor_count() const {
    std::uint32_t n = 0;
    for (const auto& [kind, sources] : contributors) {
        for (const auto& [identity, count] : sources) {
            if (count > 0) ++n;
        }
    }
    return n;
}

bool PieceSliceManage::only_contributor(std::int32_t kind, std::uint32_t identity) const {
    bool named = false;
    for (const auto& [k, sources] : contributors) {
        for (const auto& [id, count] : sources) {
            if (count <= 0) continue;
            if (k != kind || id != identity) return false;
            named = true;
        }
    }
    return named;
}

void PieceSliceManage::forget_contributors() {
    contributors.clear();
    if (std::any_of(slices.begin(), slices.end(), [](const slice_entry_t& s) { return has_data(s.state); })) {
        contributors[source_kind_unknown][0] = 1;
    }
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
