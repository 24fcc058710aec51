// The task's detail (resume) file: what it has of every piece and slice, its
// files, trackers, web seeds, descriptive fields, remembered peers, byte
// totals, times and options.
#include "core/bittorrent/files/file_handle_pool.h"
#include "core/bittorrent/pieces/detail_layout_check.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/bittorrent/task/task_p2sp_client_handler.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_torrent_fetch_handler.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/bittorrent/task/task_web_seed_handler.h"
#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/display_format.h"
#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

namespace Core_BitTorrent {

namespace {

// Byte totals written as the total of earlier runs plus the peer pool's
// running counter, in the file's order.
struct counter_field_t {
    // Attribute of TorrentInfo. It is both written and looked up under this text, so a changed
    // name makes the value in existing detail files unreadable.
    const wchar_t* name;
    // Counts what earlier runs moved. A load fills only this member; nothing here adds the running
    // counter to it.
    std::uint64_t task_totals_t::*total;
    std::uint64_t peer_pool_run_counters_t::*run;
};
// One table serves both directions: build_detail_save writes total plus run, task_detail_read puts
// the sum back into the total. With a total of 500 and a run counter of 200, 700 is written, and
// the next load starts from a total of 700.
constexpr counter_field_t counter_fields[] = {
    {L"DownloadErrorBytes", &task_totals_t::download_error_bytes, &peer_pool_run_counters_t::error_bytes},
    {L"DownloadDiscardBytes", &task_totals_t::download_discard_bytes, &peer_pool_run_counters_t::discard_bytes},
    {L"DataUpload", &task_totals_t::data_upload, &peer_pool_run_counters_t::data_upload},
    {L"DataDownload", &task_totals_t::data_download, &peer_pool_run_counters_t::data_download},
    {L"P2spDownload", &task_totals_t::p2sp_download, &peer_pool_run_counters_t::p2sp_download},
    {L"VipDownload", &task_totals_t::vip_download, &peer_pool_run_counters_t::vip_download},
    {L"WebseedDownload", &task_totals_t::webseed_download, &peer_pool_run_counters_t::webseed_download},
};

// Option flags of the task, in the file's order.
struct option_field_t {
    const wchar_t* name;
    // Pointer to member, so that the save can read the flag and the load can write it through the
    // same row.
    bool task_options_t::*flag;
};
// A flag added here is saved and loaded without further code. Flags that are written only when on
// are handled by hand in build_detail_save instead.
constexpr option_field_t option_fields[] = {
    {L"PeerInfoExchangeEnabled", &task_options_t::peer_info_exchange_enabled},
    {L"EnableHttpFtp", &task_options_t::enable_http_ftp},
    {L"EnableEmule", &task_options_t::enable_emule},
    {L"EnableAnonymous", &task_options_t::enable_anonymous},
    {L"EnableDhtAlways", &task_options_t::enable_dht_always},
};

// A publisher URL is kept to this many characters of its display form.
constexpr std::size_t publisher_url_limit = 1024;

// Takes and returns the escaped form but measures the unescaped one, so %20 counts as one
// character and a cut can't fall inside an escape. The result may therefore be longer than the
// limit: 1024 spaces stay whole although they take 3072 characters escaped.
std::string cut_publisher_url(const std::string& wire) {
    std::wstring display = Core_Common::url_unescape_w(wire);
    // The given text is returned untouched when it fits, which spares it a round of unescaping and
    // escaping that might spell it differently.
    if (display.size() <= publisher_url_limit) return wire;
    display.resize(publisher_url_limit);
    return Core_Common::url_escape_w(display);
}

}  // namespace

// Writes nothing while the torrent is still being fetched or while check_running() holds.
// Otherwise the document is built here in full and handed to the piece manager, which takes over
// the tree, the path and the look at the disk.
void BitTorrentTask::task_detail_file_save() {
    if (torrent_fetch_) {
        // With no detail file to hold them, the trackers are kept in the link. load_detail gives
        // them back to the tracker handler from there.
        if (tracker_) tracker_->get_tracker_tiers(torrent_fetch_->link().tiers);
        return;
    }
    if (check_running()) {
        debug_error(L"task_detail_file_save failed. task is hashing.");
        return;
    }
    // With false, the piece status is put into the document at once, so it is complete except for
    // what look_first may still change.
    detail_save_t save = build_detail_save(false);
    piece_manage_->write_detail_file(std::move(save.root), save.file_list, std::move(save.path),
                                     std::move(save.look_first));
}

detail_save_t BitTorrentTask::build_detail_save(bool status_later) {
    detail_save_t save;
    // Shared ownership matters: save.status and the reference caught by look_first point into this
    // tree, so it has to live until both are done with.
    save.root = std::make_shared<Core_Common::xml_node_t>();
    Core_Common::xml_node_t& root = *save.root;
    root.name = L"Quillmar";
    root.set_attribute(L"Author", L"Quillmar");
    root.set_attribute(L"Version", L"0.1");
    if (status_later) {
        save.file_list = piece_manage_->storage().add_file_list(root);
        // The empty node is added now so that it keeps its place ahead of the trackers, whenever
        // it gets filled.
        save.status = root.add_child(L"BitFieldStatus");
    } else {
        save.file_list = piece_manage_->add_bitfield_status(root);
    }

    Core_Common::xml_node_t* trackers = root.add_child(L"TrackerList");
    if (tracker_) {
        tracker_tiers_t tiers;
        tracker_->get_tracker_tiers(tiers);
        for (const auto& tier : tiers) {
            // Tiers are flattened: the first tracker of a tier has no mark and the rest carry
            // Backup. Tiers {a, b} and {c} become a, b with Backup, c. The reader starts a new
            // tier at each unmarked entry, so the order must not change; an empty tier leaves no
            // trace.
            for (std::size_t i = 0; i < tier.size(); ++i) {
                Core_Common::xml_node_t* tracker = trackers->add_child(L"Tracker");
                tracker->set_text_url(tier[i]);
                if (i > 0) tracker->set_attribute_bool(L"Backup", true);
            }
        }
    }
    Core_Common::xml_node_t* seeds = root.add_child(L"WebseedList");
    if (web_seeds_) {
        // The node is added even when there are no web seeds, but holds URL children only for the
        // addresses the handler lists.
        for (const std::string& url : web_seeds_->url_list()) seeds->add_child(L"URL")->set_text_url(url);
    }
    if (!comment_.empty()) root.add_child(L"Comment")->set_text(comment_);
    // Written if either part is set. TorrentInfo below carries the same two values, but only this
    // node has the embedded flag, and it is read later and so wins.
    if (!publisher_.empty() || !publisher_url_.empty()) {
        Core_Common::xml_node_t* node = root.add_child(L"Publisher");
        node->set_text(publisher_);
        node->set_attribute_url(L"url", publisher_url_);
        node->set_attribute_bool(L"embedded", publisher_embedded_);
    }
    Core_Common::xml_node_t* peers = root.add_child(L"PeerList");
    // A second copy of the peers, because the document itself leaves for the storage thread. The
    // copy lets a later load of the peers alone do without the disk.
    auto kept_peers = std::make_unique<Core_Common::xml_node_t>();
    kept_peers->name = peers->name;
    peer_pool_run_counters_t run;
    Core_Wire::wire_stat_t transfer;
    if (peer_pool_) {
        peer_pool_->history_peers_save(*peers);
        peer_pool_->history_peers_save(*kept_peers);
        run = peer_pool_->run_counters();
        transfer = peer_pool_->get_transfer_stats();
    }
    // Kept even when there is no peer pool, in which case the list is empty. It replaces whatever
    // list was kept before.
    keep_peer_list(std::move(kept_peers));

    Core_Common::xml_node_t& info = *root.add_child(L"TorrentInfo");
    // Only the file name is stored, without its folder.
    info.set_attribute(L"TorrentPathName", Core_Common::path_file_name(torrent_path_));
    info.set_attribute_ansi(L"InfoHashHex", info_hash_.to_hex());
    // The bytes sent and received come from the transfer statistics, not from the run counters, so
    // they stand outside the table below.
    Core_Common::xml_set_uint64(info, L"UploadBytes", totals_.upload_bytes + transfer.bytes_sent);
    Core_Common::xml_set_uint64(info, L"DownloadBytes", totals_.download_bytes + transfer.bytes_received);
    for (const counter_field_t& field : counter_fields) {
        Core_Common::xml_set_uint64(info, field.name, totals_.*field.total + run.*field.run);
    }
    // As with the bytes, this run's time is added to that of earlier runs: 60 seconds now and 3600
    // before are written as 3660.
    Core_Common::xml_set_uint(info, L"ElapsedTime", elapsed_seconds() + totals_.total_seconds);
    Core_Common::xml_set_uint(info, L"ElapsedTimeDl", elapsed_download_seconds() + totals_.total_download_seconds);
    info.set_attribute_bool(L"Private", is_private_);
    // Of the reasons for a check only a changed location survives in the file. Any other reason
    // reads back as none.
    info.set_attribute_bool(L"HashBeforeDl", hash_reason_ == hash_reason_location_changed);
    info.set_attribute_bool(L"HashPending", hash_pending_);
    info.set_attribute_time(L"TorrentCreateDate", torrent_creation_date_);
    info.set_attribute_ansi(L"TorrentCreateBy", created_by_);
    info.set_attribute_time(L"CreateDate", creation_date_);
    info.set_attribute_time(L"FinishDate", finish_date_);
    // Without a client handler nobody can tell, so the query is written as still needed.
    info.set_attribute_bool(L"TorrentQueryNeeded", p2sp_client_ ? p2sp_client_->torrent_query_needed() : true);
    info.set_attribute(L"Publisher", publisher_);
    info.set_attribute_url(L"PublisherUrl", publisher_url_);
    info.set_attribute_bool(L"TaskSpecConfig", options_.task_spec_config);
    Core_Common::xml_set_uint(info, L"DownloadRateMax", options_.download_rate_max);
    Core_Common::xml_set_uint(info, L"UploadRateMin", options_.upload_rate_min);
    Core_Common::xml_set_uint(info, L"UploadRateMax", options_.upload_rate_max);
    for (const option_field_t& field : option_fields) info.set_attribute_bool(field.name, options_.*field.flag);
    info.set_attribute_bool(L"FileEncrypted", file_encrypted_);
    info.set_attribute_bool(L"SimpleFileName", simple_file_name_);
    // This flag and the next are written only when on, so a file without them simply has them off.
    if (options_.enable_preview_download) info.set_attribute_bool(L"EnablePreviewDownload", true);
    if (options_.enable_super_seeding) info.set_attribute_bool(L"EnableSuperSeeding", true);

    // The files' part and the writing follow the queued writes on the
    // storage thread, the task running or stopped.
    // A save location left since the last look at the disk counts: looked
    // at with the files' part, its answer settled here like set_save_location's.
    if (!locations_left_.empty()) {
        Storage& layout = piece_manage_->storage();
        // The list of places is copied into the closure, since the task may change its own while
        // the storage thread works. info is caught by reference and may be changed, so this has to
        // run before the document is written and while its tree is alive.
        save.look_first = [this, &layout, &info, left = locations_left_] {
            std::vector<std::pair<std::uint64_t, bool>> answers;
            for (const location_left_t& place : left) {
                // Each answer goes with the number of its place, so it can be matched later even
                // if the task's list has changed meanwhile.
                answers.emplace_back(place.number, Storage::any_file_in_place(*place.place));
                // A single place with files is enough to ask for a check. The flag is only ever
                // switched on here; when no place has any, the value set above stands.
                if (answers.back().second) info.set_attribute_bool(L"HashBeforeDl", true);
            }
            // The task's own state isn't touched from the storage thread: the answers are copied
            // into the report and settled there.
            layout.report([this, answers] {
                for (const auto& [number, found] : answers) settle_location_left(number, found);
            });
        };
    }
    save.path = detail_file_path_;
    return save;
}

// Takes the kept peer list, a read made ahead or the file itself, whichever load_detail finds
// first.
bool BitTorrentTask::task_detail_file_load(bool peers_only) { return load_detail(peers_only, nullptr); }

// For a caller that already has the file's bytes. They are marked as loaded and take the same path
// as a read from disk, so bytes that don't parse fail in the same way.
bool BitTorrentTask::task_detail_file_load_from(const std::vector<char>& bytes) {
    detail_read_t read;
    read.path = detail_file_path_;
    read.loaded = true;
    read.bytes = bytes;
    return load_detail(false, &read);
}

// For a document parsed beforehand. The tree stays with the caller, but its PeerList is taken out
// of it.
bool BitTorrentTask::task_detail_file_load_parsed(parsed_detail_t& parsed) {
    return load_detail(false, nullptr, &parsed);
}

// Common path of all loads. At most one of given and parsed is set, and given is emptied by the
// call. True means the saved state is in place, or was already; false means there is none to use,
// and the caller must do without it.
bool BitTorrentTask::load_detail(bool peers_only, detail_read_t* given, parsed_detail_t* parsed) {
    if (torrent_fetch_) {
        const std::string text = TaskTrackerHandler::tiers_to_text(torrent_fetch_->link().tiers);
        // An empty text is not passed on, so trackers the handler already has aren't replaced by
        // nothing.
        if (!text.empty() && tracker_) tracker_->set_trackers_from_text(text, options_.enable_dht_always, is_private_);
        return false;
    }
    // has_run_ is set at the end of a full read. Reading again would put the saved totals and
    // options over newer ones in memory; a load of the peers alone is still let through.
    if (has_run_ && !peers_only) return true;
    if (detail_file_path_.empty()) return false;
    // The kept list counts only for the path it was kept under. It may be null, when the document
    // had no peers; that is still an answer, and the disk isn't read.
    if (peers_only && peer_list_kept_ && kept_peer_list_path_ == detail_file_path_) {
        if (kept_peer_list_ && peer_pool_) peer_pool_->history_peers_load(*kept_peer_list_);
        return true;
    }
    debug_info(L"BitTorrent Task detail file load begin.");
    // A document parsed by the owner ahead is taken (null: it did not
    // parse); else a read made by the owner, or by a start's look at the
    // disk, is parsed here.
    Core_Common::xml_node_t own_root;
    // Points to the caller's tree or to the local one, which is declared outside the block below
    // because it is used until the end of the method.
    Core_Common::xml_node_t* root = parsed ? parsed->root.get() : &own_root;
    if (!parsed) {
        // The order is the given read, then the one left by the start, then the disk. The start's
        // read serves only a load of the peers and only for the same path; the exchange empties
        // start_detail_, so it is used once.
        const detail_read_t file = given ? std::move(*given)
                                   : peers_only && start_detail_ && start_detail_->path == detail_file_path_
                                       ? std::move(*std::exchange(start_detail_, nullptr))
                                       : read_detail_file(detail_file_path_);
        const std::vector<char>& bytes = file.bytes;
        // parse_memory takes an int, so a larger size has to be turned down before the cast would
        // change it.
        if (!file.loaded || bytes.size() > static_cast<std::size_t>(INT_MAX) ||
            !own_root.parse_memory(bytes.data(), static_cast<int>(bytes.size()))) {
            root = nullptr;
        }
    }
    if (!root) {
        debug_error(L"BitTorrent Task detail file load failed.");
        // Without this, a later load of the peers would be answered from a list that no longer
        // matches the file.
        forget_peer_list();
        return false;
    }
    debug_info(L"BitTorrent Task detail file load finished.");
    const bool read = parsed ? task_detail_read(*root, peers_only, parsed->file_list.get(), parsed->file_list_tiles)
                             : task_detail_read(*root, peers_only);
    // The document goes away here: its peer list is taken out whole.
    std::unique_ptr<Core_Common::xml_node_t> peers;
    // Done after the read, which looks for PeerList in this same tree.
    const auto at = std::find_if(root->children.begin(), root->children.end(),
                                 [](const Core_Common::xml_node_t* child) { return child->name == L"PeerList"; });
    if (at != root->children.end()) {
        // The node now belongs to peers, so it must also leave the children; otherwise the tree
        // would still hold a pointer to it.
        peers.reset(*at);
        root->children.erase(at);
    }
    // Kept whatever the read returned: a document whose layout doesn't fit the torrent still has
    // usable peers. Without a PeerList null is kept, which load_detail takes as known to be empty.
    keep_peer_list(std::move(peers));
    return read;
}

// Doesn't report failure by itself: loaded tells whether bytes holds the whole file, and the path
// goes along so that a later user can see which file it was.
BitTorrentTask::detail_read_t BitTorrentTask::read_detail_file(const std::wstring& path) {
    detail_read_t read;
    read.path = path;
    // Read through the handle pool: a moment without descriptors must not
    // read as a task without saved state.
    const Core_Common::path_t file = Core_Common::to_path(path);
    // A missing file is sorted out first and never reaches the pool. The closure returns errno
    // rather than a plain failure, so that the pool can tell a shortage of descriptors from other
    // errors.
    read.loaded = Core_Common::is_regular_file(file) &&
                  FileHandlePool::instance().run_with_descriptors(
                      [&] { return Core_Common::read_file(file, read.bytes) ? 0 : errno; }) == 0;
    return read;
}

// The list, its path and the mark change together. The mark is needed because a null list is a
// valid one.
void BitTorrentTask::keep_peer_list(std::unique_ptr<Core_Common::xml_node_t> list) {
    kept_peer_list_ = std::move(list);
    kept_peer_list_path_ = detail_file_path_;
    peer_list_kept_ = true;
}

void BitTorrentTask::forget_peer_list() {
    kept_peer_list_.reset();
    kept_peer_list_path_.clear();
    peer_list_kept_ = false;
}

// Gives the torrent's tree if it can be had from memory, else null, which detail_fits_torrent
// takes as nothing to compare with.
std::shared_ptr<const Core_Common::bencode_tree_t> BitTorrentTask::torrent_for_detail_check() {
    if (content_decoded_ahead()) return decoded_content_;
    // A .torrent on disk is not read here, on the window's thread: the
    // first load of the torrent holds the layout to it (take_torrent).
    if (!torrent_path_.empty()) return nullptr;
    auto tree = std::make_shared<Core_Common::bencode_tree_t>();
    // Content that is empty, at or above the size limit, or not bencoded gives null rather than an
    // error.
    if (!torrent_content_.empty() && torrent_content_.size() < torrent_file_limit &&
        tree->parse(torrent_content_.data(), torrent_content_.size())) {
        return tree;
    }
    return nullptr;
}

// Compares the document with the torrent before any of its piece status is taken over. True also
// when there is no torrent at hand, so it means no contradiction was found, not that the layout
// was confirmed.
bool BitTorrentTask::detail_fits_torrent(const Core_Common::xml_node_t& root, const Storage* built_file_list) {
    const std::shared_ptr<const Core_Common::bencode_tree_t> torrent = torrent_for_detail_check();
    if (!torrent) return true;
    const detail_layout_fault_enum fault = detail_layout_fault(root, built_file_list, *torrent);
    if (fault == detail_layout_fits) return true;
    debug_warning(L"The detail file is not used: " + Core_Common::utf8_to_wide(detail_layout_fault_text(fault)) +
                  L"; the data on disk is checked.");
    return false;
}

// The same comparison once a detail file has been loaded: it uses the layout now in the piece
// manager instead of the document.
bool BitTorrentTask::layout_fits_torrent(const Core_Common::bencode_tree_t& tree) {
    const PieceManage& pieces = *piece_manage_;
    // The piece length is asked for only once the status is loaded; until then 0 is passed in its
    // place.
    const std::uint32_t piece_length = piece_manage_->status_loaded() ? pieces.piece_length() : 0;
    const detail_layout_fault_enum fault = detail_layout_fault(pieces.storage(), piece_length, tree);
    if (fault == detail_layout_fits) return true;
    debug_warning(L"The detail file is not used: " + Core_Common::utf8_to_wide(detail_layout_fault_text(fault)) +
                  L"; the data on disk is checked.");
    return false;
}

// Applies a document in an order that matters: peers, TorrentInfo, the layout check, the piece
// status, then trackers and texts. If the layout or the status is refused it returns false with
// the peers and the TorrentInfo values already taken over, while trackers, web seeds and the
// comment stay as they were.
bool BitTorrentTask::task_detail_read(const Core_Common::xml_node_t& root, bool peers_only, Storage* built_file_list,
                                      bool built_tiles) {
    if (const Core_Common::xml_node_t* peers = root.find_child_const(L"PeerList")) {
        if (peer_pool_) peer_pool_->history_peers_load(*peers);
    }
    if (peers_only) return true;

    if (const Core_Common::xml_node_t* node = root.find_child_const(L"TorrentInfo")) {
        const Core_Common::xml_node_t& info = *node;
        std::string hex;
        std::uint8_t hash[20];
        // Only a value that is a whole info hash replaces the task's.
        if (info.get_attribute_ansi(L"InfoHashHex", hex) && Core_Common::hex_to_hash20(hex, hash)) {
            info_hash_.assign(hash);
        }
        Core_Common::xml_get_uint64(info, L"UploadBytes", totals_.upload_bytes);
        Core_Common::xml_get_uint64(info, L"DownloadBytes", totals_.download_bytes);
        for (const counter_field_t& field : counter_fields) {
            Core_Common::xml_get_uint64(info, field.name, totals_.*field.total);
        }
        Core_Common::xml_get_uint64(info, L"emuleDownload", totals_.emule_download);
        Core_Common::xml_get_uint64(info, L"emuleUpload", totals_.emule_upload);
        unsigned int seconds = 0;
        // Read through a local and stored only on success, so a missing attribute leaves the
        // present total alone. The rates below are handled the same way.
        if (Core_Common::xml_get_uint(info, L"ElapsedTime", seconds)) totals_.total_seconds = seconds;
        if (Core_Common::xml_get_uint(info, L"ElapsedTimeDl", seconds)) totals_.total_download_seconds = seconds;
        info.get_attribute_bool(L"Private", is_private_);
        bool hash_before = false;
        info.get_attribute_bool(L"HashBeforeDl", hash_before);
        // Set in both cases: a reason the task had before the load is replaced, and a missing
        // attribute counts as no check needed.
        hash_reason_ = hash_before ? hash_reason_location_changed : hash_reason_none;
        info.get_attribute_bool(L"HashPending", hash_pending_);
        info.get_attribute_time(L"TorrentCreateDate", torrent_creation_date_);
        info.get_attribute_ansi(L"TorrentCreateBy", created_by_);
        info.get_attribute_time(L"CreateDate", creation_date_);
        info.get_attribute_time(L"FinishDate", finish_date_);
        bool query_needed = true;
        // The handler is told only what the file really says; the default of the local variable
        // never reaches it.
        if (info.get_attribute_bool(L"TorrentQueryNeeded", query_needed) && p2sp_client_) {
            p2sp_client_->set_torrent_query_needed(query_needed);
        }
        info.get_attribute(L"Publisher", publisher_);
        std::wstring url;
        if (info.get_attribute(L"PublisherUrl", url))
            publisher_url_ = cut_publisher_url(Core_Common::url_escape_w(url));
        info.get_attribute_bool(L"TaskSpecConfig", options_.task_spec_config);
        unsigned int rate = 0;
        if (Core_Common::xml_get_uint(info, L"DownloadRateMax", rate)) options_.download_rate_max = rate;
        if (Core_Common::xml_get_uint(info, L"UploadRateMin", rate)) options_.upload_rate_min = rate;
        if (Core_Common::xml_get_uint(info, L"UploadRateMax", rate)) options_.upload_rate_max = rate;
        for (const option_field_t& field : option_fields) info.get_attribute_bool(field.name, options_.*field.flag);
        info.get_attribute_bool(L"FileEncrypted", file_encrypted_);
        // Passed on even if the attribute was missing, so that task and storage agree, and before
        // the piece status is loaded into that storage.
        piece_manage_->storage().set_files_encrypted(file_encrypted_);
        info.get_attribute_bool(L"SimpleFileName", simple_file_name_);
        info.get_attribute_bool(L"EnablePreviewDownload", options_.enable_preview_download);
        info.get_attribute_bool(L"EnableSuperSeeding", options_.enable_super_seeding);
    }

    // Not used unless it describes the torrent's own files and pieces: the
    // task is then laid out from the torrent and its data checked.
    if (!detail_fits_torrent(root, built_tiles ? built_file_list : nullptr)) return false;
    if (!piece_manage_->load_bitfield_status(root, piece_part_path(), built_file_list, built_tiles)) return false;
    // What it says is present is a claim until checked in this run.
    piece_manage_->take_detail_claims();

    std::string tracker_text;
    if (const Core_Common::xml_node_t* list = root.find_child_const(L"TrackerList")) {
        for (const Core_Common::xml_node_t* child : list->children) {
            if (child->name != L"Tracker") continue;
            bool backup = false;
            child->get_attribute_bool(L"Backup", backup);
            std::string url;
            child->get_text_url(url);
            // Rebuilds the handler's text form: every address ends in a semicolon and a backup has
            // a bar before it. The entries a, b with Backup, c give "a;|b;c;", which is two tiers
            // again.
            if (backup) tracker_text += '|';
            tracker_text += url + ';';
        }
    }
    // Has to follow TorrentInfo, which supplies the DHT option and the private flag passed here.
    // Unlike during a fetch, an empty text is passed on too.
    if (tracker_) tracker_->set_trackers_from_text(tracker_text, options_.enable_dht_always, is_private_);

    std::string seed_text;
    if (const Core_Common::xml_node_t* list = root.find_child_const(L"WebseedList")) {
        for (const Core_Common::xml_node_t* child : list->children) {
            if (child->name != L"URL") continue;
            std::string url;
            child->get_text_url(url);
            seed_text += url + ';';
        }
    }
    if (web_seeds_) web_seeds_->load_url_list(seed_text);

    if (const Core_Common::xml_node_t* node = root.find_child_const(L"Comment")) {
        comment_ = Core_Common::to_crlf(node->text());
    }
    if (const Core_Common::xml_node_t* node = root.find_child_const(L"Publisher")) {
        publisher_ = node->text();
        std::wstring url;
        // Replaces the address from TorrentInfo, if this node has one. It is read as plain text
        // and escaped, as publisher_url_ holds the escaped form.
        if (node->get_attribute(L"url", url)) publisher_url_ = Core_Common::url_escape_w(url);
        node->get_attribute_bool(L"embedded", publisher_embedded_);
        // A bare scheme is no address and is treated as none.
        if (publisher_url_ == "http://") publisher_url_.clear();
        publisher_url_ = cut_publisher_url(publisher_url_);
    }
    // Comes after all options have been read, so that saved flags can't switch back on what a
    // private torrent rules out.
    if (is_private_) switch_off_private_options();
    code_page_ = 65001;
    code_page_decided_ = true;
    // Set last: after an early false return it is still unset by this method, and a full load can
    // be tried again.
    has_run_ = true;
    return true;
}

}  // namespace Core_BitTorrent
