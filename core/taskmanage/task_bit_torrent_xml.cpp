// A BitTorrent task's element in the task-list file.
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/taskmanage/file_order_manager.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_bit_torrent.h"

namespace Core_TaskManage {

using Core_BitTorrent::task_info_t;
using Core_BitTorrent::task_status_t;
using Core_Common::path_t;
using Core_Common::xml_node_t;

namespace {

// One name component: no separator, not "." or "..". The save name and the
// .torrent name come from a file anybody may have edited, and either one
// joined to a folder must stay inside it.
bool is_plain_name(const std::wstring& name) {
    // An empty name fails too, so load_xml checks for emptiness first where a missing save name is
    // acceptable.
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos;
}

// The zero preset is what the caller gets whenever the helper leaves the value untouched.
std::uint64_t read_u64(const xml_node_t& node, const wchar_t* attr) {
    std::uint64_t value = 0;
    Core_Common::xml_get_uint64(node, attr, value);
    return value;
}

// A false flag leaves no attribute behind; the cached record starts with these flags false, so
// load_xml needs none to restore them.
void write_if_set(xml_node_t& node, const wchar_t* attr, bool value) {
    if (value) node.set_attribute_bool(attr, true);
}

}  // namespace

// Works only while the cached record exists, that is, while the engine is not loaded. A false
// return can come after many fields were already filled, so the record is usable only when the
// result is true.
bool TaskBitTorrent::load_xml(const xml_node_t& node) {
    if (!cache_) return false;
    task_cache_t& c = *cache_;

    std::string hash_text;
    // The verdict on the hash is only stored here, because whether a hash is required depends on
    // the link, which is read further down.
    node.get_attribute_ansi(L"InfoHashHex", hash_text);
    // Exactly 40 hexadecimal digits, or no hash at all.
    const bool hash_ok = Core_Common::hex_to_hash20(hash_text, c.info_hash.data());

    std::wstring torrent_name;
    node.get_attribute(L"Torrent", torrent_name);
    // The fallback attribute holds a path, as save_xml writes it: "Torrents" joined with
    // "a.torrent" yields "a.torrent".
    if (torrent_name.empty()) {
        std::wstring torrent_file;
        node.get_attribute(L"TorrentFile", torrent_file);
        torrent_name = Core_Common::path_file_name(torrent_file);
    }
    // Only the name counts: a folder part ("../../x") is dropped.
    torrent_name = Core_Common::path_file_name(torrent_name);
    const task_manage_settings_t* settings = task_manage_settings();
    // When the folder is not configured or the name is not plain, the path is left as it was and
    // loading goes on; this alone does not reject the element.
    if (settings != nullptr && !settings->torrent_folder.empty() && is_plain_name(torrent_name)) {
        c.torrent_path = Core_Common::path_native_string(Core_Common::path_join(settings->torrent_folder, torrent_name));
    }

    node.get_attribute(L"Description", c.description);
    node.get_attribute(L"Publisher", c.publisher);
    node.get_attribute_url(L"PublisherUrl", c.publisher_url);
    c.size = read_u64(node, L"Size");
    c.selected_size = read_u64(node, L"SelectedSize");
    c.bytes_left = read_u64(node, L"Left");
    c.uploaded = read_u64(node, L"DataUpload");
    c.downloaded = read_u64(node, L"DataDownload");
    c.rubbish = read_u64(node, L"DataRubbish");
    c.discarded = read_u64(node, L"DataDiscard");

    // The preset -1 lies outside the accepted 0 to 3, so a value the helper does not fill in leads
    // to the PreviewReady branch.
    int preview = -1;
    Core_Common::xml_get_int(node, L"PreviewState", preview);
    if (preview >= 0 && preview <= 3) {
        c.preview_state = preview;
    } else {
        bool ready = false;
        node.get_attribute_bool(L"PreviewReady", ready);
        // Needs the size and the bytes left read above. With the ready flag set, size 100 and 40
        // left give 1, size 100 and 0 left give 2, and size 0 gives 0.
        c.preview_state = ready && c.size != 0 ? (c.bytes_left != 0 ? 1 : 2) : 0;
    }

    node.get_attribute_bool(L"StandAlone", c.stand_alone);
    node.get_attribute_bool(L"Anonymous", c.anonymous);
    node.get_attribute_time(L"CreateDate", c.create_date);
    node.get_attribute_time(L"FinishDate", c.finish_date);
    node.get_attribute(L"SaveDirectory", c.save_folder);
    node.get_attribute(L"SaveName", c.save_name);

    // Must come before has_metadata(), which asks the link just loaded. A task with metadata is
    // then judged by its hash alone, one without by its link alone.
    const bool link_ok = c.link.load(node);
    if (c.has_metadata()) {
        if (!hash_ok) return false;
    } else if (!link_ok) {
        return false;
    }

    file_order_->load_xml(node);
    std::wstring location;
    node.get_attribute(L"SaveLocation", location);
    std::wstring display;
    if (!node.get_attribute(L"ShowName", display)) node.get_attribute(L"DispName", display);
    // Used only if both the folder and the name are missing. The location "D:\dl\film" supplies
    // the folder "D:\dl", while the name comes from the display name and not from the last part of
    // the location.
    if (c.save_folder.empty() && c.save_name.empty()) {
        c.save_folder = Core_Common::path_parent_string(location);
        c.save_name = display;
    }
    // Placed after the fallback so that a name taken from ShowName or DispName passes the same
    // test. An empty name is let through.
    if (!c.save_name.empty() && !is_plain_name(c.save_name)) return false;

    // The path was built before the link was known, so it is taken back here for a task without
    // metadata; the detail path derived below then stays empty as well.
    if (!c.has_metadata()) c.torrent_path.clear();
    // Without a .torrent path there is no detail file either: a bare ".xml"
    // would put every such task's resume data in one file of the working
    // folder.
    c.detail_path.clear();
    // The detail file sits beside the torrent copy under the same base name: "a.torrent" leads to
    // "a.xml".
    if (!c.torrent_path.empty()) {
        c.detail_path = Core_Common::path_native_string(Core_Common::path_replace_extension(c.torrent_path, L".xml"));
    }
    return true;
}

// Takes its values through the getters and not from cache_, which is null while the engine is
// loaded. What is written must satisfy the checks in load_xml, or the task is refused at the next
// load.
bool TaskBitTorrent::save_xml(xml_node_t& node) {
    task_info_t info;
    get_task_info(info);
    task_status_t status;
    get_statistics(status);
    const std::int32_t launch_state = get_launch_state();
    const bool metadata = has_metadata();
    const std::wstring torrent_name = Core_Common::path_file_name(info.torrent_path);

    // load_xml insists on the hash for exactly these tasks. The torrent is stored by name only,
    // since loading joins it to the configured folder again.
    if (metadata) {
        node.set_attribute_ansi(L"InfoHashHex", info.info_hash.to_hex(false));
        node.set_attribute(L"Torrent", torrent_name);
    }
    node.set_attribute_time(L"CreateDate", info.create_date);
    node.set_attribute_time(L"FinishDate", info.finish_date);
    node.set_attribute(L"SaveDirectory", info.save_folder);
    node.set_attribute(L"SaveName", info.save_name);
    node.set_attribute(L"Description", info.comment);
    node.set_attribute(L"Publisher", info.publisher);
    if (!info.publisher_url.empty()) node.set_attribute_url(L"PublisherUrl", info.publisher_url);
    Core_Common::xml_set_uint64(node, L"Size", info.total_size);
    Core_Common::xml_set_attribute_i64(node, L"SelectedSize", status.selected_size);
    Core_Common::xml_set_attribute_i64(node, L"Left", status.bytes_left);
    Core_Common::xml_set_attribute_i64(node, L"DataUpload", status.uploaded);
    Core_Common::xml_set_attribute_i64(node, L"DataDownload", status.downloaded);
    // Zero counters are left out; read_u64 starts from 0 when they are read back.
    if (status.rubbish != 0) Core_Common::xml_set_attribute_i64(node, L"DataRubbish", status.rubbish);
    if (status.discarded != 0) Core_Common::xml_set_attribute_i64(node, L"DataDiscard", status.discarded);
    // load_xml takes this number over only if it is between 0 and 3.
    Core_Common::xml_set_int(node, L"PreviewState", launch_state);
    write_if_set(node, L"StandAlone", info.stand_alone != 0);
    write_if_set(node, L"Anonymous", info.anonymous());
    // Without metadata the link is the task's only identity, and load_xml rejects such an element
    // if the link cannot be loaded.
    if (!metadata) {
        Core_BitTorrent::task_link_t link;
        get_link_info(link);
        link.save(node);
    }
    file_order_->save_xml(node);
    if (metadata) {
        // These path-style attributes repeat what Torrent, SaveDirectory and SaveName already
        // hold, and load_xml turns to them only when those are empty. The "Torrents" folder is a
        // fixed text, not the configured folder, and is dropped on loading.
        if (!torrent_name.empty()) {
            node.set_attribute(L"TorrentFile",
                               Core_Common::path_native_string(Core_Common::path_join(L"Torrents", torrent_name)));
        }
        const path_t location = Core_Common::path_join(info.save_folder, info.save_name);
        node.set_attribute(L"SaveLocation", Core_Common::path_native_string(location));
        node.set_attribute(L"ShowName", info.save_name);
    }
    return true;
}

}  // namespace Core_TaskManage
