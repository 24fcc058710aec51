// Taking a task's metadata from its .torrent (file or bytes in memory).
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/bittorrent/task/task_web_seed_handler.h"
#include "core/common/bencode.h"
#include "core/common/display_format.h"
#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "core/common/url_value.h"

#include <utility>

namespace Core_BitTorrent {

BitTorrentTask::torrent_read_t BitTorrentTask::read_torrent_file(const std::wstring& path) {
    torrent_read_t read;
    read.path = path;
    if (Core_Common::file_size_or_zero(path) >= torrent_file_limit) {
        read.error = task_error_torrent_too_large;
    } else if (!Core_Common::read_file(path, read.bytes)) {
        read.error = task_error_torrent_unreadable;
    } else if (read.bytes.size() >= torrent_file_limit) {
        // A file may have grown since its size was taken: the limit holds
        // for what was read.
        read.error = task_error_torrent_too_large;
    }
    return read;
}

bool BitTorrentTask::load_fetched_torrent(const std::string& bytes) {
    set_torrent_content(bytes);
    if (!load_torrent()) {
        torrent_content_.clear();
        return false;
    }
    stamp_creation_date();
    return true;
}

void BitTorrentTask::stamp_creation_date() { creation_date_ = Core_Common::local_now(); }

Storage* BitTorrentTask::loaded_files() { return torrent_loaded_ ? &piece_manage_->storage() : nullptr; }

bool BitTorrentTask::parse_torrent(Core_Common::bencode_tree_t& tree) {
    const auto failed = [this](int code) {
        error_code_ = code;
        add_event(event_torrent_load_failed);
        return false;
    };
    const auto decode = [&](const char* data, std::size_t length) {
        debug_info(L"torrent file decode begin.");
        if (!tree.parse(data, length)) {
            error_code_ = task_error_torrent_decode;
            debug_error(L"torrent file decode failed.");
            add_event(event_torrent_load_failed);
            return false;
        }
        debug_info(L"torrent file decode finished.");
        return true;
    };
    if (!torrent_path_.empty()) {
        // A start whose survey read the file takes that read.
        const torrent_read_t read = start_torrent_ && start_torrent_->path == torrent_path_
                                        ? std::move(*std::exchange(start_torrent_, nullptr))
                                        : read_torrent_file(torrent_path_);
        if (read.error != task_error_none) return failed(read.error);
        return decode(read.bytes.data(), read.bytes.size());
    }
    if (!torrent_content_.empty()) {
        // Bytes from a fetch or a peer are held to the same limit as a file.
        if (torrent_content_.size() >= torrent_file_limit) return failed(task_error_torrent_too_large);
        return decode(torrent_content_.data(), torrent_content_.size());
    }
    debug_info(L"torrent file decode failed: need set file path or file content.");
    add_event(event_torrent_load_failed);
    return false;
}

bool BitTorrentTask::load_torrent() {
    if (!torrent_path_.empty()) {
        add_event_param(event_torrent_load, L"FILE_NAME", Core_Common::path_file_name(torrent_path_));
    }
    if (content_decoded_ahead()) return take_decoded_content(*decoded_content_, nullptr);
    Core_Common::bencode_tree_t tree;
    if (!parse_torrent(tree)) return false;
    return take_torrent(tree, nullptr);
}

bool BitTorrentTask::load_torrent_from(loaded_torrent_t& loaded) {
    // The torrent decoded ahead is the bytes given: kept for the later
    // loads (a start, a check) too.
    if (loaded.tree && !torrent_content_.empty()) decoded_content_ = loaded.tree;
    // Only a first load lays the files out.
    if (!loaded.tree || !content_decoded_ahead() || torrent_loaded_ || has_run_) return load_torrent();
    // A layout made in another code page than this task reads the torrent's
    // texts in is made again here.
    Storage* built = loaded.layout && loaded.code_page == torrent_code_page(*loaded.tree).page ? loaded.layout.get()
                                                                                               : nullptr;
    return take_decoded_content(*loaded.tree, built);
}

bool BitTorrentTask::content_decoded_ahead() const {
    return decoded_content_ && torrent_path_.empty() && !torrent_content_.empty() &&
           torrent_content_.size() < torrent_file_limit;
}

bool BitTorrentTask::take_decoded_content(const Core_Common::bencode_tree_t& tree, Storage* built) {
    debug_info(L"torrent file decode begin.");
    debug_info(L"torrent file decode finished.");
    return take_torrent(tree, built);
}

bool BitTorrentTask::take_torrent(const Core_Common::bencode_tree_t& tree, Storage* built) {
    std::string hash;
    if (!tree.get_string("__InfoHash__", hash) || hash.size() != Core_Common::sha1_hash_t::size()) {
        error_code_ = task_error_info_hash;
        add_event(event_torrent_load_failed);
        return false;
    }
    info_hash_.assign(reinterpret_cast<const std::uint8_t*>(hash.data()));
    tree.get_string("__MetaData__", metadata_);

    // A layout a detail file gave that is not the torrent's own (the
    // torrent was not at hand when the file was read) is not used either:
    // the task is laid out from the torrent as a new one and, with has-run
    // cleared, its start checks the data on disk.
    if (!torrent_loaded_ && has_run_ && !layout_fits_torrent(tree)) {
        has_run_ = false;
        piece_manage_->forget_detail_layout();
    }
    if (torrent_loaded_ || has_run_) {
        // Identity, files and descriptive fields stay as the first load or
        // the detail file gave them.
        if (created_by_.empty()) tree.get_string("created by", created_by_);
        // A task resumed from its detail file has its pieces laid out only
        // now: from here on its peers and extra sources may use them.
        if (!piece_manage_->load_torrent_pieces(tree, false)) return false;
        torrent_loaded_ = true;
        return true;
    }
    // The files' names are decoded once, in the code page the torrent
    // names for its texts.
    if (!piece_manage_->load_torrent_pieces(tree, true, static_cast<unsigned>(torrent_code_page(tree).page), built)) {
        return false;
    }
    take_first_load(tree);
    torrent_loaded_ = true;
    return true;
}

BitTorrentTask::code_page_t BitTorrentTask::torrent_code_page(const Core_Common::bencode_tree_t& tree) const {
    code_page_t texts{code_page_, code_page_decided_};
    if (torrent_named_code_page(tree, texts.page)) texts.decided = true;
    return texts;
}

void BitTorrentTask::take_first_load(const Core_Common::bencode_tree_t& tree) {
    if (tracker_) tracker_->import_torrent_trackers(tree);
    if (web_seeds_) web_seeds_->import_torrent_url_list(tree);

    std::int64_t created = 0;
    if (tree.get_int64("creation date", created)) torrent_creation_date_ = Core_Common::from_unix_seconds(created);
    tree.get_string("created by", created_by_);

    const code_page_t texts = torrent_code_page(tree);
    code_page_ = texts.page;
    code_page_decided_ = texts.decided;

    std::wstring text;
    if (tree.get_text_w("comment.utf-8", "comment", text, code_page_)) comment_ = text;
    comment_ = Core_Common::to_crlf(comment_);

    std::wstring url_text;
    const bool embedded_name = tree.get_text_w("info-publisher.utf-8", "info-publisher", text, code_page_);
    if (embedded_name) publisher_ = text;
    const bool embedded_url = tree.get_text_w("info-publisher-url.utf-8", "info-publisher-url", url_text, code_page_);
    publisher_embedded_ = embedded_name || embedded_url;
    if (!publisher_embedded_) {
        if (tree.get_text_w("publisher.utf-8", "publisher", text, code_page_)) publisher_ = text;
        tree.get_text_w("publisher-url.utf-8", "publisher-url", url_text, code_page_);
    }
    publisher_url_ = Core_Common::url_escape_w(url_text);
    if (publisher_url_ == "http://") publisher_url_.clear();

    std::int64_t private_flag = 0;
    if (tree.get_int64("info-private", private_flag) && private_flag != 0) {
        is_private_ = true;
        switch_off_private_options();
    }
}

}  // namespace Core_BitTorrent
