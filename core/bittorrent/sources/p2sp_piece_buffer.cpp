/*
 * Collects the bytes of torrent pieces as they arrive in any order and size, and hands a range
 * back once it lies in one unbroken run. A write is clipped to its piece, cut down to the gaps
 * that uncovered finds, stored gap by gap through insert_bytes, and finished by merge_adjacent.
 * The same gap search answers what is still missing, so writing and asking agree on what is held.
 * A piece needs an entry from add_piece before its writes are kept.
 */
#include "core/bittorrent/sources/p2sp_piece_buffer.h"

#include <algorithm>
#include <cstring>

namespace Core_BitTorrent {

namespace {

p2sp_chunk_t make_chunk(const std::uint8_t* bytes, std::uint64_t offset, std::uint32_t length) {
    p2sp_chunk_t chunk;
    chunk.offset = offset;
    Core_Common::buffer_resize(chunk.data, length);
    std::memcpy(chunk.data.data(), bytes, length);
    return chunk;
}

// The parts of [first, last) that no run of the entry covers, in order.
std::vector<p2sp_byte_range_t> uncovered(const p2sp_piece_entry_t& entry, std::uint64_t first, std::uint64_t last) {
    std::vector<p2sp_byte_range_t> gaps;
    std::uint64_t at = first;
    for (const p2sp_chunk_t& chunk : entry.chunks) {
        if (at >= last) break;
        if (chunk.end() <= at) continue;
        if (chunk.offset >= last) break;
        if (chunk.offset > at) gaps.emplace_back(at, chunk.offset);
        at = std::max(at, chunk.end());
    }
    if (at < last) gaps.emplace_back(at, last);
    return gaps;
}

}  // namespace

p2sp_piece_entry_t::p2sp_piece_entry_t(std::uint32_t piece_index, std::uint32_t size)
    : piece(piece_index), piece_size(size) {}

// Walks the runs in order, so the first one that touches or lies beyond the new bytes decides
// where they go. Bytes that exactly fill a hole are appended to the left run only and leave it
// touching the right one, which is why merge_adjacent has to follow.
void p2sp_piece_entry_t::insert_bytes(const std::uint8_t* bytes, std::uint64_t offset, std::uint32_t length) {
    const std::uint64_t end = offset + length;
    for (auto it = chunks.begin(); it != chunks.end(); ++it) {
        p2sp_chunk_t& chunk = *it;
        // Strictly before this run and touching none of the earlier ones: a new run here keeps the
        // order. The insertion invalidates the iterator, hence the immediate return.
        if (end < chunk.offset) {
            chunks.insert(it, make_chunk(bytes, offset, length));
            return;
        }
        if (end == chunk.offset) {
            // The new bytes go in front of the run's former bytes.
            const Core_Common::vector_buffer former = std::move(chunk.data);
            chunk.data = Core_Common::vector_buffer();
            Core_Common::buffer_resize(chunk.data, former.size() + length);
            std::memcpy(chunk.data.data(), bytes, length);
            if (!former.empty()) std::memcpy(chunk.data.data() + length, former.data(), former.size());
            chunk.offset = offset;
            return;
        }
        if (chunk.end() == offset) {
            Core_Common::buffer_append(chunk.data, bytes, length);
            return;
        }
    }
    chunks.push_back(make_chunk(bytes, offset, length));
}

void p2sp_piece_entry_t::merge_adjacent() {
    std::size_t i = 0;
    while (i + 1 < chunks.size()) {
        p2sp_chunk_t& current = chunks[i];
        p2sp_chunk_t& next = chunks[i + 1];
        if (current.end() == next.offset) {
            if (!next.data.empty()) Core_Common::buffer_append(current.data, next.data.data(), next.data.size());
            // The erase shifts later runs down, so i stays put and is compared with its new
            // neighbour.
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            continue;  // the grown run may touch the one that follows now
        }
        ++i;
    }
}

p2sp_piece_buffer_t::p2sp_piece_buffer_t(std::uint32_t count, std::uint32_t length)
    : piece_count(count), piece_length(length) {}

// The returned pointer goes into the entries vector, so adding a piece or clearing the buffer can
// leave it dangling.
const p2sp_piece_entry_t* p2sp_piece_buffer_t::find(std::uint32_t piece) const {
    if (piece >= piece_count) return nullptr;
    for (const p2sp_piece_entry_t& entry : entries)
        if (entry.piece == piece) return &entry;
    return nullptr;
}

p2sp_piece_entry_t* p2sp_piece_buffer_t::find(std::uint32_t piece) {
    return const_cast<p2sp_piece_entry_t*>(static_cast<const p2sp_piece_buffer_t*>(this)->find(piece));
}

bool p2sp_piece_buffer_t::has_entry(std::uint32_t piece) const { return find(piece) != nullptr; }

bool p2sp_piece_buffer_t::add_piece(std::uint32_t piece, std::uint32_t piece_size) {
    if (piece >= piece_count) return false;
    // An existing entry keeps its bytes and its size; the piece_size passed now is then ignored.
    if (!has_entry(piece)) entries.emplace_back(piece, piece_size);
    return true;
}

void p2sp_piece_buffer_t::write(std::uint32_t piece, const std::uint8_t* bytes, std::uint64_t offset,
                                std::uint32_t length) {
    p2sp_piece_entry_t* entry = find(piece);
    if (!entry || length == 0) return;
    // Widened before multiplying, since the product can exceed 32 bits. With a piece length of
    // 1000, piece 2 of size 500 spans [2000, 2500), so 300 bytes at 1900 are clipped to [2000,
    // 2200) and the first 100 source bytes are skipped below.
    const std::uint64_t piece_start = static_cast<std::uint64_t>(piece) * piece_length;
    const std::uint64_t first = std::max(offset, piece_start);
    const std::uint64_t last = std::min(offset + length, piece_start + entry->piece_size);
    if (first >= last) return;
    // The gaps are a separate list computed before the first insertion, so changing the runs
    // inside the loop is fine. Bytes already held are kept and the repeated ones dropped.
    for (const p2sp_byte_range_t& gap : uncovered(*entry, first, last))
        entry->insert_bytes(bytes + (gap.first - offset), gap.first, static_cast<std::uint32_t>(gap.second - gap.first));
    entry->merge_adjacent();
}

void p2sp_piece_buffer_t::missing_ranges(std::uint32_t piece, std::uint64_t offset, std::uint32_t length,
                                         std::vector<p2sp_byte_range_t>& out) const {
    out.clear();
    if (length == 0) return;
    const p2sp_piece_entry_t* entry = find(piece);
    if (!entry) {
        out.emplace_back(offset, offset + length);
        return;
    }
    out = uncovered(*entry, offset, offset + length);
}

bool p2sp_piece_buffer_t::is_range_held(std::uint32_t piece, std::uint64_t offset, std::uint32_t length) const {
    std::vector<p2sp_byte_range_t> gaps;
    missing_ranges(piece, offset, length, gaps);
    return gaps.empty();
}

bool p2sp_piece_buffer_t::read(std::uint32_t piece, std::uint64_t offset, std::uint32_t length,
                               Core_Common::vector_buffer& out) const {
    const p2sp_piece_entry_t* entry = find(piece);
    // A second run anywhere in the piece makes this fail, even if the first covers the range. A
    // caller that writes only inside one range meets the condition once that range is held, as
    // touching runs have been joined.
    if (!entry || entry->chunks.size() != 1) return false;
    const p2sp_chunk_t& chunk = entry->chunks.front();
    if (offset < chunk.offset || offset + length > chunk.end()) return false;
    Core_Common::buffer_resize(out, length);
    if (length) std::memcpy(out.data(), chunk.data.data() + (offset - chunk.offset), length);
    return true;
}

void p2sp_piece_buffer_t::clear() { entries.clear(); }

}  // namespace Core_BitTorrent
