// The "BitFieldStatus" element of a task's detail file: which pieces are
// present (verified or unchecked) and which slices of partial pieces are on
// disk, so that a restarted download continues where it stopped.
#include "core/bittorrent/files/file_handle_pool.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/common/system_errors.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/byte_values.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <cerrno>

namespace Core_BitTorrent {

namespace {

// A field holds one bit per piece, most significant bit first.
void set_piece_bit(std::string& bytes, std::uint32_t piece) {
    bytes[piece / 8] = static_cast<char>(bytes[piece / 8] | (0x80 >> (piece % 8)));
}

std::string state_field(const PieceManageData& d, std::uint8_t state) {
    std::string bytes((d.piece_count() + 7) / 8, '\0');
    for (std::uint32_t i = 0; i < d.piece_count(); ++i) {
        if (d.state_of(static_cast<std::int32_t>(i)) == state) set_piece_bit(bytes, i);
    }
    return bytes;
}

std::string hex_text(const std::string& bytes) {
    std::string text;
    Core_Common::hex_encode(text, bytes, false);
    return text;
}

// Sets the state of every piece whose bit is set; a field too short for the
// table is ignored as a whole.
void apply_state_field(PieceManageData& d, const std::string& hex, std::uint8_t state) {
    const std::string bytes = Core_Common::hex_decode(hex);
    if (bytes.size() < (d.piece_count() + 7) / 8) return;
    for (std::uint32_t i = 0; i < d.piece_count(); ++i) {
        if (static_cast<std::uint8_t>(bytes[i / 8]) & (0x80 >> (i % 8))) {
            d.restore_state(static_cast<std::int32_t>(i), state);
        }
    }
}

// "x:y," pairs; piece y becomes missing when both are below the count. A
// pair without its closing comma ends the list.
void apply_placement(PieceManageData& d, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t colon = text.find(':', at);
        const std::size_t comma = colon == std::string::npos ? std::string::npos : text.find(',', colon);
        if (comma == std::string::npos) return;
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        try {
            x = std::stoull(text.substr(at, colon - at));
            y = std::stoull(text.substr(colon + 1, comma - colon - 1));
        } catch (const std::exception&) {
            return;
        }
        if (x < d.piece_count() && y < d.piece_count()) {
            d.restore_state(static_cast<std::int32_t>(y), piece_missing);
        }
        at = comma + 1;
    }
}

}  // namespace

void PieceManage::save_bitfield_status(Core_Common::xml_node_t& parent) {
    Storage& storage = data_->storage();
    Core_Common::xml_node_t* list = add_bitfield_status(parent);
    storage.flush_all_files();
    storage.fill_file_list(*list, storage.file_priorities());
}

void PieceManage::write_detail_file(std::shared_ptr<Core_Common::xml_node_t> root, Core_Common::xml_node_t* file_list,
                                    std::wstring path, std::function<void()> look_first) {
    const bool running = data_->prepare_count() > 0;
    std::function<void()> write = detail_file_work(std::move(root), file_list, std::move(path), std::move(look_first));
    // A stopped task's save goes to the storage thread too, behind the work
    // queued before it, unless no worker runs any more (the program's end,
    // after the storage thread stopped).
    if (running || data_->storage_worker_running()) {
        data_->queue_detail_save(std::move(write));
    } else {
        write();
    }
}

std::function<void()> PieceManage::detail_file_work(std::shared_ptr<Core_Common::xml_node_t> root,
                                                    Core_Common::xml_node_t* file_list, std::wstring path,
                                                    std::function<void()> look_first) {
    Storage& storage = data_->storage();
    // A stop handed over saves behind its checks: their good pieces count.
    const PieceManageData* data = data_.get();
    std::shared_ptr<stop_work_t> stop = handed_stop_;
    // While the task runs, the priorities are the one part of the list the
    // GUI thread may change meanwhile; a copy of them is all the work takes
    // along. A stopped task's list is taken here whole but for the looks at
    // its closed files: the GUI thread may change its entries (a new save
    // location, the suffix decisions) while the work waits its turn.
    const bool running = data_->prepare_count() > 0;
    std::vector<std::int32_t> priorities = storage.file_priorities();
    std::vector<Storage::stamp_look_t> looks;
    if (!running) storage.fill_file_list(*file_list, priorities, &looks);
    auto write = [&storage, root = std::move(root), file_list, path = std::move(path), running,
                  priorities = std::move(priorities), looks = std::move(looks), look_first = std::move(look_first),
                  data, stop = std::move(stop)] {
        if (look_first) look_first();
        if (stop) add_stop_verdicts(*data, *stop, *root);
        disk_fault_t fault;
        storage.flush_all_files(&fault);
        if (running) {
            storage.fill_file_list(*file_list, priorities);
        } else {
            Storage::fill_stamps(looks);
        }
        // A moment without descriptors must not cost the saved state.
        const int error =
            FileHandlePool::instance().run_with_descriptors([&] { return root->save_file(path) ? 0 : errno; });
        if (error != 0 && !path.empty() && !fault.error) {
            fault = make_disk_fault(path, Core_Common::system_error_code(error));
        }
        // Data that did not reach the disk, or a detail file that cannot be
        // written (a full disk), is a fault of the disk like any other, at
        // every save: the task stops (a stop has happened already) and the
        // user is told, rather than going on or finishing on state it never
        // kept; the next save tries again.
        if (fault.error) storage.report([&storage, fault] { storage.task()->on_file_error(fault); });
    };
    return write;
}

void PieceManage::mark_verified_in_status(Core_Common::xml_node_t& root, const std::vector<std::int32_t>& pieces) {
    Core_Common::xml_node_t* status = root.find_child(L"BitFieldStatus");
    Core_Common::xml_node_t* field = status ? status->find_child(L"BitField") : nullptr;
    if (!field) return;
    std::string bits = Core_Common::hex_decode(field->utf8_text);
    Core_Common::xml_node_t* in_piece = status->find_child(L"BitFieldInPiece");
    for (const std::int32_t piece : pieces) {
        if (piece < 0 || static_cast<std::size_t>(piece / 8) >= bits.size()) continue;
        set_piece_bit(bits, static_cast<std::uint32_t>(piece));
        if (!in_piece) continue;
        // A verified piece keeps no slices.
        std::vector<Core_Common::xml_node_t*>& slices = in_piece->children;
        const auto at = std::find_if(slices.begin(), slices.end(), [piece](const Core_Common::xml_node_t* slice) {
            int index = -1;
            return Core_Common::xml_get_int(*slice, L"Index", index) && index == piece;
        });
        if (at == slices.end()) continue;
        const std::unique_ptr<Core_Common::xml_node_t> gone(*at);
        slices.erase(at);
    }
    field->utf8_text = hex_text(bits);
}

Core_Common::xml_node_t* PieceManage::add_bitfield_status(Core_Common::xml_node_t& parent) {
    Core_Common::xml_node_t* list = data_->storage().add_file_list(parent);
    fill_bitfield_status(*parent.add_child(L"BitFieldStatus"));
    return list;
}

void PieceManage::fill_bitfield_status(Core_Common::xml_node_t& element) const {
    const PieceManageData& d = *data_;
    Core_Common::xml_node_t* status = &element;
    Core_Common::xml_set_uint64(*status, L"TotalLength", d.total_length());
    Core_Common::xml_set_uint(*status, L"PieceLength", d.piece_length());
    status->add_child(L"BitField")->utf8_text = hex_text(state_field(d, piece_verified));
    bool any_unchecked = false;
    for (std::uint32_t i = 0; i < d.piece_count() && !any_unchecked; ++i) {
        any_unchecked = d.state_of(static_cast<std::int32_t>(i)) == piece_unchecked;
    }
    if (any_unchecked) {
        Core_Common::xml_node_t* unchecked = status->add_child(L"BitField");
        unchecked->set_attribute(L"Type", L"unchecked");
        unchecked->utf8_text = hex_text(state_field(d, piece_unchecked));
    }
    const std::vector<std::int32_t> partial = d.partial_pieces();
    if (partial.empty()) return;
    Core_Common::xml_node_t* in_piece = status->add_child(L"BitFieldInPiece");
    for (const std::int32_t piece : partial) {
        const PieceSliceManage* record = d.slice_record(piece);
        if (!record->any_slice_written() || d.is_present(piece)) continue;
        Core_Common::xml_node_t* slice = in_piece->add_child(L"Slice");
        Core_Common::xml_set_int(*slice, L"Index", piece);
        slice->utf8_text = hex_text(record->to_slice_text());
    }
}

void PieceManage::forget_detail_layout() {
    data_->forget_all_data();
    status_loaded_ = false;
}

bool PieceManage::load_bitfield_status(const Core_Common::xml_node_t& parent, const std::wstring& piece_part_path,
                                       Storage* built, bool built_tiles) {
    PieceManageData& d = *data_;
    if (status_loaded_) return true;
    if (built) {
        d.storage().take_entries_of(*built);
        if (!built_tiles) return false;
    } else if (!d.storage().load_file_list(parent)) {
        return false;
    }
    const Core_Common::xml_node_t* status = parent.find_child_const(L"BitFieldStatus");
    unsigned int piece_length = 0;
    if (status) Core_Common::xml_get_uint(*status, L"PieceLength", piece_length);
    // Without a usable element (or with a piece length no torrent may
    // have) the piece table comes from the torrent at its
    // next load; marking it loaded here would make every later load of the
    // torrent fail on a table of the wrong size.
    if (!status || !PieceManageData::usable_piece_length(d.storage().total_length(), piece_length)) return true;

    d.forget_partial_pieces();
    d.size_table(d.storage().total_length(), piece_length);
    std::string verified;
    std::string unchecked;
    for (const Core_Common::xml_node_t* child : status->children) {
        if (child->name != L"BitField") continue;
        std::wstring type;
        child->get_attribute(L"Type", type);
        (type == L"unchecked" ? unchecked : verified) = child->utf8_text;
    }
    apply_state_field(d, unchecked, piece_unchecked);
    apply_state_field(d, verified, piece_verified);
    if (const Core_Common::xml_node_t* placement = status->find_child_const(L"Placement")) {
        apply_placement(d, placement->utf8_text);
    }
    if (const Core_Common::xml_node_t* in_piece = status->find_child_const(L"BitFieldInPiece")) {
        for (const Core_Common::xml_node_t* child : in_piece->children) {
            if (child->name != L"Slice") continue;
            int index = 0;
            Core_Common::xml_get_int(*child, L"Index", index);
            if (!d.valid_piece(index) || d.is_present(index) || d.slice_record(index)) continue;
            PieceSliceManage& record = d.ensure_slice_record(index);
            record.from_slice_text(Core_Common::hex_decode(child->utf8_text));
            if (record.all_slices_written() || !record.any_slice_written()) {
                d.delete_slice_record(index);
            } else {
                d.add_resume_piece(index);
            }
        }
    }
    status_loaded_ = true;
    // Read on the storage thread: a task resumed from its detail file does
    // not hold its owner's thread for the disk.
    if (!d.storage().single_file()) d.set_piece_part_path_later(piece_part_path);
    d.recount();
    d.apply_priorities();
    return true;
}

}  // namespace Core_BitTorrent
