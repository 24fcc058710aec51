/*
 * Builds torrent layouts and parsed detail records from plain input, with no task involved: each
 * Storage is created with a null pointer. Failure shows as an unset member of the result, so
 * callers check the members. The path functions clean and join a folder and a name, and
 * place_files_ahead uses them to give a layout its location.
 */
#include "core/bittorrent/task/task_load_ahead.h"

#include "core/bittorrent/storage/storage.h"
#include "core/common/bencode.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"

#include <climits>
#include <utility>

namespace Core_BitTorrent {

namespace {

// The code pages the "encoding" key may name, compared with its whole value.
constexpr std::pair<const char*, int> torrent_encodings[] = {
    {"UTF8", 65001}, {"UTF-8", 65001}, {"GBK", 936}, {"Big5", 950}, {"Shift_JIS", 932}, {"KOI8-R", 20866},
};

}  // namespace

// The presence of a UTF-8 name decides first, whatever "encoding" says. On false the page is left
// untouched. The comparison is exact, so "utf-8" in lower case names no page.
bool torrent_named_code_page(const Core_Common::bencode_tree_t& tree, int& page) {
    std::string value;
    if (tree.get_string("info-name.utf-8", value)) {
        page = static_cast<int>(Core_Common::code_page_utf8);
        return true;
    }
    if (!tree.get_string("encoding", value)) return false;
    bool named = false;
    for (const auto& [name, code_page] : torrent_encodings) {
        if (value == name) {
            page = code_page;
            named = true;
        }
    }
    return named;
}

loaded_torrent_t load_torrent_ahead(std::shared_ptr<const Core_Common::bencode_tree_t> tree, int default_page) {
    loaded_torrent_t loaded;
    loaded.tree = std::move(tree);
    if (!loaded.tree) return loaded;
    loaded.code_page = default_page;
    // The result can be ignored: when no page is named, default_page stays in place.
    torrent_named_code_page(*loaded.tree, loaded.code_page);
    auto layout = std::make_shared<Storage>(nullptr);
    // If the layout fails to load, the tree and code page are still returned.
    if (layout->load_from_torrent(*loaded.tree, static_cast<unsigned>(loaded.code_page))) {
        loaded.layout = std::move(layout);
    }
    return loaded;
}

parsed_detail_t parse_detail_ahead(const std::vector<char>& bytes) {
    parsed_detail_t parsed;
    auto root = std::make_shared<Core_Common::xml_node_t>();
    // The size is tested first because the parser takes an int, and a larger size would not
    // survive the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
        !root->parse_memory(bytes.data(), static_cast<int>(bytes.size()))) {
        return parsed;
    }
    parsed.root = std::move(root);
    parsed.file_list = std::make_shared<Storage>(nullptr);
    parsed.file_list_tiles = parsed.file_list->load_file_list(*parsed.root);
    return parsed;
}

// Trims both strings in place, even when the result is false.
bool settle_save_path(std::wstring& folder, std::wstring& name) {
    Core_Common::trim(folder, save_name_blanks);
    Core_Common::trim(name, save_name_blanks);
    // The name is one file or folder inside the folder, never a way out.
    return !folder.empty() && Core_Common::is_plain_path_element(name);
}

std::wstring save_location_of(const std::wstring& folder, const std::wstring& name) {
    return Core_Common::path_native_string(Core_Common::path_join(folder, name));
}

// Takes its strings by value, so the trimming does not reach the caller. A rejected path leaves
// the layout unchanged, with no survey request made.
void place_files_ahead(Storage& layout, std::wstring folder, std::wstring name) {
    if (!settle_save_path(folder, name)) return;
    const std::wstring location = save_location_of(folder, name);
    if (location.empty()) return;
    layout.set_save_path(location);
    layout.make_survey_request_ahead();
}

}  // namespace Core_BitTorrent
