/*
 * Reads a task's link record from its XML element and writes it back, with load and save using the
 * same attribute names. Trackers have two forms: a lone tracker is just an attribute, while
 * several become a child list in which a Backup mark keeps a tracker in the tier of the one before
 * it. Values at their defaults are mostly left out on saving.
 */
#include "core/bittorrent/task/task_link.h"

#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"

namespace Core_BitTorrent {

using Core_Common::xml_node_t;

// Fills the record as it reads, so after a false result the link, names and numbers may already be
// replaced while the hash and the tiers still hold their old values.
bool task_link_t::load(const xml_node_t& node) {
    node.get_attribute_ansi(L"QmtpUrl", link);
    std::string hash_text;
    node.get_attribute_ansi(L"QmtpInfoHash", hash_text);
    node.get_attribute_url(L"TorrentFileUrl", torrent_file_url);
    std::string tracker;
    node.get_attribute_url(L"Tracker", tracker);
    Core_Common::xml_get_int(node, L"QmtpAutoPlay", auto_play);
    std::string selection;
    if (node.get_attribute_ansi(L"QmtpSelectFile", selection)) {
        std::vector<std::string> pieces;
        Core_Common::split(selection, ",", pieces);
        selected_files.clear();
        // Entries that are not numbers are skipped: "0,x,3" selects files 0 and 3. Without the
        // attribute the earlier selection stays.
        for (const std::string& piece : pieces) {
            int index = 0;
            if (Core_Common::try_parse_int(piece, index)) selected_files.push_back(index);
        }
    }
    node.get_attribute(L"QmtpDispName", display_name);
    node.get_attribute(L"QmtpBaseName", name);
    Core_Common::xml_get_uint(node, L"QmtpDlgMode", dialog_mode);
    Core_Common::xml_get_uint64(node, L"QmtpTaskSize", size);

    // Without an address to fetch the torrent from, the hash is all the
    // link has to name its download. Forty characters that are not all
    // hexadecimal digits name nothing: they count as no hash.
    Core_Common::sha1_hash_t hash;
    // Decoded into a local first, so a failed decode cannot leave partial bytes in info_hash.
    const bool hash_given = Core_Common::hex_to_hash20(hash_text, hash.data());
    if (torrent_file_url.empty() && !hash_given) return false;
    info_hash = hash_given ? hash : Core_Common::sha1_hash_t();

    tiers.clear();
    std::vector<std::string> tier;
    if (const xml_node_t* list = node.find_child_const(L"TrackerList")) {
        for (const xml_node_t* child : list->children) {
            if (child->name != L"Tracker") continue;
            std::string url;
            child->get_text_url(url);
            bool backup = false;
            child->get_attribute_bool(L"Backup", backup);
            // An unmarked tracker closes the tier before it: A, B (backup), C gives {A, B} and
            // {C}. A backup that comes first simply opens the first tier.
            if (!backup && !tier.empty()) {
                tiers.push_back(std::move(tier));
                // A moved-from vector has no specified content, so it is emptied before reuse.
                tier.clear();
            }
            tier.push_back(url);
        }
    }
    if (!tier.empty()) tiers.push_back(std::move(tier));
    // The attribute counts only when the list gave no tier; save repeats the first tracker there,
    // and adding it again would duplicate it.
    if (tiers.empty() && !tracker.empty()) tiers.push_back({tracker});
    return true;
}

void task_link_t::save(xml_node_t& node) const {
    node.set_attribute_ansi(L"QmtpUrl", link);
    if (!info_hash.is_zero()) node.set_attribute_ansi(L"QmtpInfoHash", info_hash.to_hex(false));
    if (!torrent_file_url.empty()) node.set_attribute_url(L"TorrentFileUrl", torrent_file_url);
    if (tiers.size() == 1 && tiers.front().size() == 1) {
        node.set_attribute_url(L"Tracker", tiers.front().front());
    } else if (!tiers.empty()) {
        if (!tiers.front().empty()) node.set_attribute_url(L"Tracker", tiers.front().front());
        xml_node_t* list = node.add_child(L"TrackerList");
        for (const std::vector<std::string>& t : tiers) {
            // Only trackers after the first of a tier are marked, which is what load needs to
            // rebuild the tiers. An empty tier writes nothing and is gone after reloading.
            for (std::size_t i = 0; i < t.size(); ++i) {
                xml_node_t* child = list->add_child(L"Tracker");
                child->set_text_url(t[i]);
                if (i != 0) child->set_attribute_bool(L"Backup", true);
            }
        }
    }
    if (auto_play != -1) Core_Common::xml_set_int(node, L"QmtpAutoPlay", auto_play);
    if (!selected_files.empty()) {
        std::vector<std::string> pieces;
        for (std::int32_t index : selected_files) pieces.push_back(std::to_string(index));
        node.set_attribute_ansi(L"QmtpSelectFile", Core_Common::join(pieces, ","));
    }
    node.set_attribute(L"QmtpDispName", display_name);
    node.set_attribute(L"QmtpBaseName", name);
    if (dialog_mode != 0) Core_Common::xml_set_uint(node, L"QmtpDlgMode", dialog_mode);
    if (size != 0) Core_Common::xml_set_uint64(node, L"QmtpTaskSize", size);
}

std::wstring task_link_t::trackers_text() const {
    return Core_Common::multibyte_to_wide(TaskTrackerHandler::tiers_to_text(tiers), Core_Common::code_page_ansi);
}

}  // namespace Core_BitTorrent
