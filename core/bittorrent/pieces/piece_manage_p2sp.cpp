// Ranges for extra sources: slices turned into byte ranges of one file,
// delivered bytes taken back slice by slice, ranges given back, and ranges
// that arrived elsewhere cancelled at the sources.
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client_list.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_part_list.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Core_BitTorrent {

namespace {

// One piece of delivered bytes inside one slice.
struct slice_part_t {
    std::int32_t piece;
    std::uint32_t offset;  // within the piece
    std::uint32_t length;
    std::uint32_t position;  // within the delivered bytes
};

}  // namespace

void PieceManage::mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const {
    const PieceManageData& d = *data_;
    if (d.piece_length() == 0) return;
    const std::uint64_t first = (offset + d.piece_length() - 1) / d.piece_length();
    const std::uint64_t end = offset + length >= d.total_length() ? d.piece_count()
                                                                : (offset + length) / d.piece_length();
    for (std::uint64_t piece = first; piece < end; ++piece) field.set(static_cast<std::uint32_t>(piece));
}

bool PieceManage::pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have,
                                  bool small_ranges, const p2sp_range_requested_func_type& skip,
                                  std::int32_t& current_piece, std::uint64_t& offset, std::uint32_t& length,
                                  std::int32_t& piece) {
    PieceManageData& d = *data_;
    if (d.piece_length() == 0) return false;
    const std::uint32_t max = small_ranges ? p2sp_small_range_max : p2sp_range_max;
    const std::int32_t first = d.piece_of_offset(file.offset());
    std::int32_t last = d.piece_of_offset(file.offset() + file.size());
    if (static_cast<std::uint32_t>(last) == d.piece_count()) --last;

    // The file's share of its boundary pieces first: no other source of
    // this file can deliver those bytes.
    PiecePartList& list = d.piece_part_list();
    for (const std::int32_t boundary : {first, last}) {
        if (!d.piece_part_wanted(boundary)) continue;
        std::uint64_t range_offset = 0;
        std::uint32_t range_length = 0;
        if (!list.pick_missing_range(boundary, file.offset(), file.size(), max, range_offset, range_length)) continue;
        if (!skip || skip(range_offset, range_length)) continue;
        const std::uint32_t in_piece = static_cast<std::uint32_t>(range_offset - d.piece_offset(boundary));
        if (!d.mark_range_requested(boundary, in_piece, range_length, false)) continue;
        d.count_source_request(boundary, source, source_kind_p2sp);
        d.add_resume_piece(boundary);
        offset = range_offset;
        length = range_length;
        piece = boundary;
        return true;
    }
    // No piece lies wholly inside the file. A file that starts or ends on a
    // piece boundary (a single file above all) owns its first or last piece.
    BitField whole(d.piece_count());
    mark_range_pieces(file.offset(), file.size(), whole);
    bool owns_a_piece = false;
    for (std::int32_t p = first; p <= last && !owns_a_piece; ++p) owns_a_piece = whole.get(static_cast<std::uint32_t>(p));
    if (!owns_a_piece) return false;

    const is_slice_requested_p2sp_conv_func_type wrapped =
        skip ? is_slice_requested_p2sp_conv_func_type(
                   [&d, &skip](std::int32_t p, std::uint32_t in_piece, std::uint32_t n) {
                       return skip(d.piece_offset(p) + in_piece, n);
                   })
             : is_slice_requested_p2sp_conv_func_type();
    d.add_peer_bitfield(have);
    std::int32_t picked = -1;
    std::uint32_t slice_offset = 0;
    std::uint32_t slice_length = 0;
    const slice_requester_t requester{source_kind_p2sp, source};
    bool found = d.pick_block(have, current_piece, wrapped, requester, picked, slice_offset, slice_length);
    if (found) {
        current_piece = picked;
        d.count_source_request(picked, source, source_kind_p2sp);
        piece = picked;
        offset = d.piece_offset(picked) + slice_offset;
        length = slice_length;
        const std::uint32_t size = d.piece_size(picked);
        while (length < size && length < max) {
            std::int32_t next = -1;
            std::uint32_t next_offset = 0;
            std::uint32_t next_length = 0;
            if (!d.pick_block(have, current_piece, wrapped, requester, next, next_offset, next_length)) break;
            if (next == picked && d.piece_offset(next) + next_offset == offset + length &&
                std::uint64_t{length} + next_length <= max) {
                length += next_length;
                continue;
            }
            // Not contiguous: the slice goes back at once. Only its request
            // is released: the source's record on its piece stays, since it
            // may be the piece of the range just chosen.
            d.release_slice_request(next, next_offset, next_length);
            break;
        }
    }
    d.remove_peer_bitfield(have);
    return found;
}

bool PieceManage::save_slice(std::uint32_t source, std::uint64_t offset, std::uint32_t length, const char* data,
                             bool& still_requested, const PieceManageData::piece_verdict_callback_t& later,
                             bool* verdict_pending) {
    still_requested = false;
    if (verdict_pending) *verdict_pending = false;
    if (length == 0) return true;
    PieceManageData& d = *data_;
    // Bytes beyond the torrent's end are not ours to store; they fail no
    // piece either.
    if (d.piece_length() == 0 || offset >= d.total_length()) return true;
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, d.total_length() - offset));

    // Cut at the slices' boundaries (and at pieces', should a piece length
    // not be a whole number of slices).
    std::vector<slice_part_t> parts;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint64_t at = offset + done;
        const std::int32_t piece = d.piece_of_offset(at);
        const std::uint32_t in_piece = static_cast<std::uint32_t>(at - d.piece_offset(piece));
        const std::uint32_t slice_end =
            std::min<std::uint32_t>((in_piece / PieceManageData::slice_size + 1) * PieceManageData::slice_size,
                                    d.piece_size(piece));
        const std::uint32_t n = std::min(slice_end - in_piece, length - done);
        parts.push_back({piece, in_piece, n, done});
        done += n;
    }

    // A wanted boundary piece keeps its copy of what is stored of it, and
    // only of that: a part that is not stored must not be claimed held.
    PiecePartList& list = d.piece_part_list();
    const std::int32_t first_piece = parts.front().piece;
    const bool boundary = d.piece_part_wanted(first_piece);

    bool failed = false;
    std::int32_t verified = -1;
    for (const slice_part_t& part : parts) {
        if (part.piece == verified) {
            // The piece was completed by this range's earlier parts: the
            // rest of it had arrived from other sources already.
            d.discard_block(source, part.piece, part.offset, part.length);
            continue;
        }
        const piece_part_record_t* record =
            boundary && part.piece == first_piece ? list.find(first_piece) : nullptr;
        Core_Common::range_set_t held_before;
        if (record) {
            held_before = record->held;
            list.add_range(part.piece, d.piece_offset(part.piece) + part.offset, part.length);
        }
        const std::wstring where = std::to_wstring(part.piece) + L"-" +
                                   std::to_wstring(PieceManageData::slice_of_offset(part.offset)) + L", length=" +
                                   std::to_wstring(part.length);
        PieceManageData::piece_verdict_callback_t part_later;
        if (later) {
            // A bad piece is told as one found while the bytes were stored.
            part_later = [this, later, where, first_piece](int result) {
                if (result == save_block_hash_failed) {
                    data_->log_error(L"p2sp save_slice failed: " + where);
                    data_->piece_part_list().drop_piece(first_piece);
                }
                later(result);
            };
        }
        const int result = d.save_block(source, part.piece, part.offset, part.length, data + part.position, 0,
                                        still_requested, false, part_later);
        if (result == save_block_verify_later && later && verdict_pending) *verdict_pending = true;
        if (record && (result == save_block_unknown || result == save_block_not_requested ||
                       result == save_block_storage_failed)) {
            list.restore_held(first_piece, std::move(held_before));
        }
        if (result == save_block_unknown) d.discard_block(source, part.piece, part.offset, part.length);
        if (result == save_block_hash_failed) failed = true;
        if (failed) {
            d.log_error(L"p2sp save_slice failed: " + where);
        } else {
            d.log_info(L"p2sp save_slice ok: " + where + L", peer = " + std::to_wstring(source));
        }
        if (result == save_block_verified) verified = part.piece;
    }
    if (failed) list.drop_piece(first_piece);
    return !failed;
}

bool PieceManage::cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source) {
    PieceManageData& d = *data_;
    if (length == 0 || d.piece_length() == 0) return false;
    const std::int32_t piece = d.piece_of_offset(offset);
    if (!d.valid_piece(piece) || !d.slice_record(piece)) return false;
    const std::uint64_t start = d.piece_offset(piece);
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, start + d.piece_size(piece));
    const std::uint32_t first = PieceManageData::slice_of_offset(static_cast<std::uint32_t>(offset - start));
    const std::uint32_t last = PieceManageData::slice_of_offset(static_cast<std::uint32_t>(end - 1 - start));
    bool freed = false;
    for (std::uint32_t slice = first; slice <= last; ++slice) {
        if (!d.slice_record(piece)) break;  // its last request went: the record is gone
        freed = d.release_slice_request(piece, slice * PieceManageData::slice_size, d.slice_length(piece, slice)) ||
                freed;
    }
    d.drop_piece_source(piece, source, source_kind_p2sp);
    return freed;
}

void PieceManage::cancel_slice_at_p2sp_sources(std::int32_t piece, std::uint32_t offset, std::uint32_t length) {
    PieceManageData& d = *data_;
    if (!d.valid_piece(piece)) return;
    const std::uint64_t at = d.piece_offset(piece) + offset;
    if (at + length > d.total_length()) return;
    for (std::size_t i = 0; i < d.storage().file_count(); ++i) d.storage().sources(i).cancel_range(at, length);
}

}  // namespace Core_BitTorrent
