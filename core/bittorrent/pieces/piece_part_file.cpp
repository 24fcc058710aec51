/*
 * Keeps copies of single pieces in one side file and moves them between that file and a
 * PiecePartList. The file is a header, a table of records, a data area of equal slots and a table
 * of held ranges. A save runs in three steps: planning works on the list and prepares two layouts,
 * writing works on the file and takes the layout that fits what it finds there, and the list is
 * then brought in line with the outcome. Loading, restoring and reading a piece go through the
 * same check of the whole file, so a file that contradicts itself yields nothing.
 */
#include "core/bittorrent/pieces/piece_part_file.h"

#include "core/bittorrent/files/file_handle_pool.h"
#include "core/common/byte_values.h"
#include "core/common/file_system.h"
#include "core/common/file_t.h"
#include "core/common/path.h"
#include "core/common/system_errors.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <vector>

namespace Core_BitTorrent {

namespace {

// The version word is read and written at offset 12, directly behind these bytes, so this size is
// tied to the header's fixed field offsets.
constexpr std::uint32_t magic_size = 12;
constexpr std::uint64_t trailer_size = 12;  // a marker and a length word

// What a piece-part file holds, read whole and checked.
struct piece_part_image_t {
    // Also the distance between two slots: a shorter piece still takes a whole slot of this size.
    std::uint32_t piece_length = 0;
    std::vector<piece_part_record_t> records;  // file order, ranges attached
};

// Big-endian numbers one after the other.
std::uint8_t* put32(std::uint8_t* at, std::uint32_t value) {
    // The position returned is the one just past the number, so calls can be chained through a
    // table.
    Core_Common::write_be32(at, value);
    return at + 4;
}
std::uint8_t* put64(std::uint8_t* at, std::uint64_t value) {
    Core_Common::write_be64(at, value);
    return at + 8;
}

// The piece-part file is opened for each transfer; a lack of descriptors is
// waited out as for the data files. Raises a system error.
void open_part_file(Core_Common::file_t& file, const Core_Common::path_t& path, bool read_only) {
    // The open error passes through run_with_descriptors as a number and becomes an exception
    // here, so callers keep this inside a try block and turn it into their own failure result.
    const int error =
        FileHandlePool::instance().run_with_descriptors([&] { return file.open_or_error(path, read_only, false); });
    if (error != 0) Core_Common::throw_system_error(error);
}

// The trailer counted here is the data marker and the data length that follow the records. The
// result depends on the record count alone, so stored slots stay where they are as long as no
// record is added or removed.
std::uint64_t data_area_start(std::uint64_t record_count) {
    return piece_part_header_size + piece_part_record_size * record_count + trailer_size;
}

bool read_bytes(const Core_Common::path_t& path, std::uint64_t offset, std::vector<std::uint8_t>& out) {
    try {
        Core_Common::file_t file;
        open_part_file(file, path, true);
        // The size of the vector passed in decides how much is read.
        if (!out.empty()) file.read_at(offset, out.data(), static_cast<std::uint32_t>(out.size()), false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads and checks the whole file; false for anything that does not agree
// with itself. Slots must lie inside the data area and differ, and no piece
// may be longer than the piece length, so that a damaged file can never
// send a read outside its data area.
bool read_image(const std::wstring& path, piece_part_image_t& image) {
    image = {};
    const Core_Common::path_t p = Core_Common::to_path(path);
    std::uint64_t file_length = 0;
    if (path.empty() || !Core_Common::get_file_size(p, file_length) || file_length < piece_part_header_size) {
        return false;
    }
    std::vector<std::uint8_t> header(piece_part_header_size);
    if (!read_bytes(p, 0, header)) return false;
    if (std::memcmp(header.data(), piece_part_magic, magic_size) != 0) return false;
    if (Core_Common::read_be32(&header[12]) != piece_part_version) return false;
    const std::uint64_t n = Core_Common::read_be32(&header[16]);
    const std::uint64_t d = Core_Common::read_be64(&header[20]);
    const std::uint64_t s = Core_Common::read_be32(&header[28]);
    const std::uint32_t piece_length = Core_Common::read_be32(&header[32]);
    if (piece_length == 0) return false;
    // Each part is bounded by the file's length before the sum is taken, so
    // the sum cannot wrap.
    if (d > file_length) return false;
    // The length has to match exactly. This also ties n and s to the real file length before the
    // two buffers below are sized from them, so a wild count in the header cannot cause a huge
    // allocation.
    if (data_area_start(n) + d + trailer_size + piece_part_range_size * s != file_length) return false;

    std::vector<std::uint8_t> tables(data_area_start(n));
    if (!read_bytes(p, 0, tables)) return false;
    std::uint64_t slotted = 0;
    std::set<std::uint32_t> slots;
    const std::uint8_t* at = tables.data() + piece_part_header_size;
    for (std::uint64_t i = 0; i < n; ++i, at += piece_part_record_size) {
        piece_part_record_t record;
        const std::uint32_t piece = Core_Common::read_be32(at);
        record.piece_size = Core_Common::read_be32(at + 4);
        const std::uint32_t slot = Core_Common::read_be32(at + 8);
        // A piece number above INT32_MAX would turn negative in the cast below. A piece size above
        // the piece length would reach into the next slot.
        if (piece > INT32_MAX || record.piece_size == 0 || record.piece_size > piece_length) return false;
        record.piece = static_cast<std::int32_t>(piece);
        if (slot != piece_part_no_slot) {
            if (!slots.insert(slot).second) return false;
            record.slot = static_cast<std::int32_t>(slot);
            ++slotted;
        }
        image.records.push_back(record);
    }
    if (Core_Common::read_be32(at) != piece_part_data_marker) return false;
    // The data area holds one full piece length for each record with a slot: with a piece length
    // of 16384 and two such records, d must be 32768.
    if (Core_Common::read_be64(at + 4) != d || slotted * piece_length != d) return false;
    // The slots are distinct and the highest is below their count, so they are exactly 0 to
    // slotted - 1 without gaps. layout_of relies on this when it hands out the next slot.
    if (!slots.empty() && *slots.rbegin() >= slotted) return false;

    std::vector<std::uint8_t> tail(trailer_size + piece_part_range_size * s);
    if (!read_bytes(p, data_area_start(n) + d, tail)) return false;
    if (Core_Common::read_be32(tail.data()) != piece_part_ranges_marker) return false;
    if (Core_Common::read_be64(tail.data() + 4) != piece_part_range_size * s) return false;
    at = tail.data() + trailer_size;
    for (std::uint64_t i = 0; i < s; ++i, at += piece_part_range_size) {
        const std::uint32_t piece = Core_Common::read_be32(at);
        const std::uint64_t start = Core_Common::read_be64(at + 4);
        const std::uint32_t length = Core_Common::read_be32(at + 12);
        // Keeps start + length from wrapping round to a small end.
        if (start > UINT64_MAX - length) return false;
        // A range of a piece without a record is dropped.
        for (piece_part_record_t& record : image.records) {
            // Compared in 64 bits, so that a number above INT32_MAX matches no record instead of
            // wrapping to a negative piece.
            if (record.piece == static_cast<std::int64_t>(piece)) {
                Core_Common::range_add(record.held, start, start + length);
                break;
            }
        }
    }
    image.piece_length = piece_length;
    return true;
}

// The file describes exactly these records and slots.
bool image_matches(const piece_part_image_t& image, std::uint32_t piece_length,
                   const std::vector<piece_part_record_t>& records) {
    // Records are compared in order, so the same records in another order do not match. The held
    // ranges are left out: a file differing only in them still matches, and a save writes the
    // range table anew anyway.
    if (image.piece_length != piece_length || image.records.size() != records.size()) return false;
    for (std::size_t i = 0; i < image.records.size(); ++i) {
        const piece_part_record_t& a = image.records[i];
        const piece_part_record_t& b = records[i];
        if (a.piece != b.piece || a.piece_size != b.piece_size || a.slot != b.slot) return false;
    }
    return true;
}

}  // namespace

// The list is emptied before the file is looked at and filled only after the whole check has
// passed, so on failure it stays empty and piece_length is 0.
bool load_piece_part_file(const std::wstring& path, std::uint32_t& piece_length, PiecePartList& list) {
    list.load_records({});
    piece_length = 0;
    piece_part_image_t image;
    if (!read_image(path, image)) return false;
    piece_length = image.piece_length;
    list.load_records(std::move(image.records));
    return true;
}

namespace {

// The file's bytes around its data area for these records (the target's
// slot given separately) and their ranges.
piece_part_save_t::layout_t layout_of(const std::vector<piece_part_record_t>& records, std::uint32_t piece_length,
                                      std::int32_t piece) {
    piece_part_save_t::layout_t out;
    const std::uint64_t n = records.size();
    std::uint64_t d = 0;
    std::uint64_t s = 0;
    const piece_part_record_t* target = nullptr;
    for (const piece_part_record_t& record : records) {
        // d counts the slots in use, in bytes, and becomes the place of a new slot below.
        if (record.slot != -1) d += piece_length;
        s += record.held.size();
        if (record.piece == piece) target = &record;
    }
    out.slot = target ? target->slot : -1;
    if (target && out.slot == -1) {
        // A target without a slot gets the one behind those in use. With slots 0 and 1 taken, d is
        // twice the piece length, so it gets slot 2 and the data area grows by one piece length.
        // This needs slots without gaps and a piece length other than zero, which the caller
        // checks.
        out.slot = static_cast<std::int32_t>(d / piece_length);
        d += piece_length;
    }
    out.data_length = d;

    out.head.resize(data_area_start(n));
    std::memcpy(out.head.data(), piece_part_magic, magic_size);
    Core_Common::write_be32(&out.head[12], piece_part_version);
    Core_Common::write_be32(&out.head[16], static_cast<std::uint32_t>(n));
    Core_Common::write_be64(&out.head[20], d);
    Core_Common::write_be32(&out.head[28], static_cast<std::uint32_t>(s));
    Core_Common::write_be32(&out.head[32], piece_length);
    std::uint8_t* at = out.head.data() + piece_part_header_size;
    for (const piece_part_record_t& record : records) {
        // The target is recognised by its address in this same vector. Its new slot goes into the
        // table while the records themselves stay unchanged.
        const std::int32_t record_slot = &record == target ? out.slot : record.slot;
        at = put32(at, static_cast<std::uint32_t>(record.piece));
        at = put32(at, record.piece_size);
        at = put32(at, record_slot == -1 ? piece_part_no_slot : static_cast<std::uint32_t>(record_slot));
    }
    at = put32(at, piece_part_data_marker);
    Core_Common::write_be64(at, d);

    out.tail.resize(trailer_size + piece_part_range_size * s);
    at = put32(out.tail.data(), piece_part_ranges_marker);
    at = put64(at, piece_part_range_size * s);
    for (const piece_part_record_t& record : records) {
        for (const Core_Common::range_t& r : record.held) {
            at = put32(at, static_cast<std::uint32_t>(record.piece));
            at = put64(at, r.begin);
            at = put32(at, static_cast<std::uint32_t>(r.end - r.begin));
        }
    }
    return out;
}

}  // namespace

// Works out a save without touching the file. A piece of -1 means that only the tables are
// rewritten. On success the list already names the target's slot although no byte is written yet,
// so the caller has to settle the list after the write.
bool plan_piece_part_save(const std::wstring& path, PiecePartList& list, std::int32_t piece, std::uint32_t offset,
                          std::uint32_t length, piece_part_save_t& out) {
    out = piece_part_save_t{};
    if (path.empty()) return false;
    out.path = path;
    if (list.records().empty()) {
        out.remove = true;
        return true;
    }
    if (!list.in_use()) return false;
    const std::uint32_t piece_length = list.piece_length();
    if (piece_length == 0) return false;
    if (piece != -1) {
        const piece_part_record_t* target = list.find(piece);
        // Bytes that would not fit the slot would run into the next slot or
        // the range table.
        if (!target || target->piece_size > piece_length || std::uint64_t{offset} + length > target->piece_size) {
            return false;
        }
    }
    // Must be taken before set_slot below: the write compares this view with the file, which does
    // not know the new slot yet.
    out.before = piece_part_view(list, path);
    out.piece = piece;
    out.offset = offset;
    out.length = length;
    out.layout = layout_of(out.before.records, piece_length, piece);
    // A file that does not match starts afresh: no slot, no range but the
    // bytes written now.
    std::vector<piece_part_record_t> fresh = out.before.records;
    // With all slots cleared, layout_of gives the target slot 0, and the data area is one piece
    // length long, or empty when there is no target.
    for (piece_part_record_t& record : fresh) {
        record.slot = -1;
        record.held.clear();
        if (record.piece == piece && length != 0) {
            const std::uint64_t start = list.piece_start(piece) + offset;
            Core_Common::range_add(record.held, start, start + length);
        }
    }
    out.fresh = layout_of(fresh, piece_length, piece);
    if (piece != -1) list.set_slot(piece, out.layout.slot);
    return true;
}

// Works from the plan alone and leaves the list untouched. The matched flag tells the caller which
// layout was used, and it is set even when the write then fails.
piece_part_write_enum write_piece_part_save(const piece_part_save_t& save, const char* data, bool& matched) {
    const Core_Common::path_t p = Core_Common::to_path(save.path);
    matched = true;
    if (save.remove) {
        // A file that is already gone counts as removed.
        if (!Core_Common::is_regular_file(p) || Core_Common::remove_file(p)) return piece_part_written;
        return piece_part_write_failed;
    }
    bool matches = false;
    if (Core_Common::is_regular_file(p)) {
        piece_part_image_t image;
        matches = read_image(save.path, image) && image_matches(image, save.before.piece_length, save.before.records);
    } else {
        // No file: slots the list still names hold nothing any more.
        matches = std::none_of(save.before.records.begin(), save.before.records.end(),
                               [](const piece_part_record_t& r) { return r.slot != -1; });
    }
    matched = matches;
    // Both layouts have the same number of records and so a head of the same size, but only
    // save.layout keeps the slots already in the file.
    const piece_part_save_t::layout_t& layout = matches ? save.layout : save.fresh;
    try {
        Core_Common::file_t file;
        open_part_file(file, p, false);
        // Sets the exact length that read_image demands. When a slot is added, the range table
        // moves back by one piece length, and its old place becomes part of the new slot.
        file.set_length(layout.head.size() + layout.data_length + layout.tail.size());
        file.write_at(0, layout.head.data(), static_cast<std::uint32_t>(layout.head.size()));
        if (save.piece != -1 && save.length != 0) {
            // With a piece length of 16384, slot 2 and offset 100, the bytes go 32868 behind the
            // head.
            file.write_at(layout.head.size() + std::uint64_t(layout.slot) * save.before.piece_length + save.offset,
                          data, save.length);
        }
        file.write_at(layout.head.size() + layout.data_length, layout.tail.data(),
                      static_cast<std::uint32_t>(layout.tail.size()));
        file.close();
    } catch (const std::exception&) {
        return piece_part_write_failed;
    }
    // The hidden attribute has no meaning here; the name stays as the task
    // chose it.
    return piece_part_written;
}

// Repeats in the list what save.fresh says of the file: old copies are forgotten first, then the
// bytes of this save and their slot are entered. In the other order the new entries would be
// forgotten too.
void take_piece_part_afresh(PiecePartList& list, const piece_part_save_t& save) {
    list.forget_copies();
    if (save.piece == -1) return;
    if (save.length != 0) list.add_range(save.piece, list.piece_start(save.piece) + save.offset, save.length);
    list.set_slot(save.piece, save.fresh.slot);
}

bool save_piece_part_file(const std::wstring& path, PiecePartList& list, std::int32_t piece, const char* data,
                          std::uint32_t offset, std::uint32_t length) {
    const piece_part_record_t* record = piece != -1 ? list.find(piece) : nullptr;
    // Read before planning, since the plan already sets the new slot in the list.
    const std::int32_t slot_before = record ? record->slot : -1;
    piece_part_save_t save;
    if (!plan_piece_part_save(path, list, piece, offset, length, save)) return false;
    bool matched = true;
    const piece_part_write_enum written = write_piece_part_save(save, data, matched);
    if (!matched) {
        take_piece_part_afresh(list, save);
    }
    // With a matching file the piece goes back to its earlier slot, which is -1 if it had none.
    // After a mismatch the earlier slot means nothing, so it becomes -1.
    if (written == piece_part_write_failed) {
        // The list names the slot only once the bytes are in it.
        if (piece != -1) list.set_slot(piece, matched ? slot_before : -1);
        return false;
    }
    return true;
}

// Copies are forgotten before the file is looked at, so a false result leaves no claim from
// earlier in the list. An empty list has nothing to restore and counts as success.
bool restore_piece_part_list(const std::wstring& path, PiecePartList& list) {
    if (list.records().empty()) return true;
    list.forget_copies();
    if (path.empty() || !Core_Common::is_regular_file(Core_Common::to_path(path))) return false;
    list.put_in_use();
    piece_part_image_t image;
    // Slots of a file laid out for another piece length mean nothing.
    if (!read_image(path, image) || image.piece_length != list.piece_length()) return false;
    for (const piece_part_record_t& loaded : image.records) list.restore_record(loaded);
    return true;
}

bool read_piece_from_piece_part_file(PiecePartList& list, const std::wstring& path, std::int32_t piece,
                                     Core_Common::vector_buffer& out) {
    if (path.empty() || list.records().empty()) return false;
    if (!Core_Common::is_regular_file(Core_Common::to_path(path))) return false;
    list.put_in_use();
    return read_piece_from_piece_part_file(piece_part_view(list, path), piece, out);
}

piece_part_view_t piece_part_view(const PiecePartList& list, const std::wstring& path) {
    return {path, list.piece_length(), list.records()};
}

// Reads the whole piece from its slot without looking at the held ranges. Bytes that were never
// stored are returned as they lie in the file, so the caller has to know which parts are held.
bool read_piece_from_piece_part_file(const piece_part_view_t& view, std::int32_t piece,
                                     Core_Common::vector_buffer& out) {
    if (view.path.empty() || view.records.empty()) return false;
    const Core_Common::path_t p = Core_Common::to_path(view.path);
    if (!Core_Common::is_regular_file(p)) return false;
    piece_part_image_t image;
    // The slot and the start of the data area are taken from the view, so the file must have the
    // same records, or the read would land on another piece's bytes.
    if (!read_image(view.path, image) || !image_matches(image, view.piece_length, view.records)) return false;
    const auto record = std::find_if(view.records.begin(), view.records.end(),
                                     [piece](const piece_part_record_t& r) { return r.piece == piece; });
    if (record == view.records.end() || record->slot == -1) return false;
    try {
        Core_Common::file_t file;
        open_part_file(file, p, true);
        out.assign(record->piece_size, '\0');
        file.read_at(data_area_start(view.records.size()) + std::uint64_t(record->slot) * image.piece_length,
                     out.data(), record->piece_size, false);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace Core_BitTorrent
