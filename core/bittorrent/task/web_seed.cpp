/*
 * Keeps one task's list of HTTP and HTTPS seed addresses and turns it into per-file download
 * sources when the task starts. import_torrent_url_list and load_url_list each clear the list
 * before filling it, so the later call wins, while add_url extends what is there. start_connect
 * combines the list with the file layout in the task's storage and passes the result to the source
 * handler in one batch. Addresses added after that call reach the handler only when start_connect
 * runs again.
 */
#include "core/bittorrent/task/web_seed.h"

#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_p2sp_client_handler.h"
#include "core/bittorrent/task/web_seed_source_handler.h"
#include "core/common/bencode.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"

#include <algorithm>

namespace Core_BitTorrent {

namespace {

// Web seeds are served over HTTP or HTTPS (most public ones are HTTPS).
bool is_http(const std::string& url) {
    const std::string scheme = Core_Common::url_scheme(url);
    return scheme == "http" || scheme == "https";
}

// A relative path ("\\" also separates) as URL path elements.
std::string encoded_path(const std::wstring& path) {
    std::string out;
    std::size_t start = 0;
    // The "<=" gives the last element its pass: with no separator left, end is clamped to the size
    // and start moves one past it, which ends the loop. "dir\a#b" becomes "dir/a%23b", since the
    // separators are written here and never go through the encoder.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of(L"/\\", start), path.size());
        if (start > 0) out += '/';
        out += Core_Common::url_encode_path_segment(Core_Common::wide_to_utf8(path.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

}  // namespace

// The task is kept by reference and must outlive this object.
WebSeed::WebSeed(BitTorrentTask& task) : task_(task) {}

WebSeed::~WebSeed() = default;

void WebSeed::install_factory(bool installed) {
    if (installed) {
        TaskWebSeedHandler::set_factory(
            [](BitTorrentTask& task) -> std::unique_ptr<TaskWebSeedHandler> { return std::make_unique<WebSeed>(task); });
    } else {
        TaskWebSeedHandler::set_factory({});
    }
}

void WebSeed::import_torrent_url_list(const Core_Common::bencode_tree_t& torrent) {
    urls_.clear();
    std::vector<std::string> texts;
    std::string text;
    // List elements sit under numbered paths ("url-list-0", "url-list-1"), so counting up until a
    // lookup fails finds them in torrent order.
    for (std::size_t i = 0; torrent.get_string("url-list-" + std::to_string(i), text); ++i) texts.push_back(text);
    if (torrent.get_string("url-list", text)) texts.push_back(text);
    for (const std::string& raw : texts) {
        std::string url;
        Core_Common::url_escape(url, raw);
        // The scheme test and the duplicate test both see the escaped text, so two raw spellings
        // that escape to the same address give one entry.
        if (is_http(url)) add_url(url);
    }
}

void WebSeed::load_url_list(const std::string& text) {
    urls_.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        // For "A;\r\nB" the pieces are "A", two empty ones between the separators, and "B"; the
        // empty ones have end equal to start and are skipped.
        const std::size_t end = std::min(text.find_first_of(";\r\n", start), text.size());
        if (end > start) {
            const std::string url = Core_Common::url_from_wide(Core_Common::utf8_to_wide(text.substr(start, end - start)));
            if (is_http(url)) urls_.push_back(url);
        }
        start = end + 1;
    }
}

bool WebSeed::add_url(const std::string& url) {
    if (std::find(urls_.begin(), urls_.end(), url) != urls_.end()) return false;
    urls_.push_back(url);
    return true;
}

WebSeedSourceHandler* WebSeed::source_handler() const {
    if (handler_) return handler_;
    return task_.p2sp_client();
}

void WebSeed::start_connect() {
    if (urls_.empty()) return;
    task_.debug_info(L"[WebSeed] start connect");
    const Storage& storage = task_.piece_manage().storage();
    if (storage.single_file() && storage.file_count() > 1) {
        task_.debug_error(L"[WebSeed] multi-files in standaone task!");
        return;
    }
    std::vector<web_seed_file_t> files;
    std::size_t count = 0;
    for (std::size_t i = 0; i < storage.file_count(); ++i) {
        const CFileEntry& file = storage.file(i);
        web_seed_file_t entry;
        entry.file = i;
        entry.sha1 = file.file_hash();
        entry.size = file.size();
        for (const std::string& url : urls_) {
            // add_url takes any text without looking at its scheme, so the list is checked again
            // here.
            if (!is_http(url)) {
                task_.debug_error(L"[WebSeed] unsupported url: " + Core_Common::utf8_to_wide(url));
                continue;
            }
            const bool folder = !url.empty() && url.back() == '/';
            // In a single-file torrent, an address without a final "/" already names the file
            // itself and is used unchanged.
            if (storage.single_file() && !folder) {
                entry.urls.push_back(url);
                ++count;
                continue;
            }
            // A multi-file torrent's address names the folder holding its top
            // folder, with or without the final "/". Every path element is
            // percent-encoded on its own, so a "#", "?" or "%" in a file name
            // stays part of the path.
            std::string built = folder ? url : url + "/";
            // With seed "S", torrent name "Top" and file "a\b.bin" this builds "S/Top/a/b.bin"; a
            // single-file torrent skips the name, so "S/" and "b.bin" give "S/b.bin".
            if (!storage.single_file()) {
                built += Core_Common::url_encode_path_segment(Core_Common::wide_to_utf8(storage.name())) + "/";
            }
            built += encoded_path(file.relative_path());
            entry.urls.push_back(built);
            ++count;
        }
        // Files without a usable address are left out, so a position in this vector may differ
        // from the torrent index; entry.file carries the real one.
        if (!entry.urls.empty()) files.push_back(std::move(entry));
    }
    if (WebSeedSourceHandler* handler = source_handler()) handler->add_web_seed_sources(files);
    task_.debug_info(L"[WebSeed] " + std::to_wstring(count) + L" urls added for " +
                     std::to_wstring(storage.file_count()) + L" files");
}

}  // namespace Core_BitTorrent
