#include "app/read_payload.h"

#include "core/common/xml_node.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include <map>
#include <memory>

namespace {

using entry_map_t = std::map<wxString, std::unique_ptr<wxZipEntry>>;

// Opens a named entry and reads it whole. False when the entry is missing or
// cannot be opened or read; an empty entry opens and gives no bytes.
bool read_entry(wxZipInputStream& zip, const entry_map_t& entries, const wxString& name, std::string& bytes) {
    bytes.clear();
    auto it = entries.find(name);
    if (it == entries.end() || !zip.OpenEntry(*it->second)) return false;
    char buffer[16384];
    while (zip.GetLength() != 0) {
        zip.Read(buffer, sizeof buffer);
        const size_t got = zip.LastRead();
        bytes.append(buffer, got);
        if (got == 0 || !zip.IsOk()) break;
    }
    const bool ok = zip.GetLastError() == wxSTREAM_EOF || zip.GetLastError() == wxSTREAM_NO_ERROR;
    zip.CloseEntry();
    if (!ok) bytes.clear();
    return ok;
}

// The same for entries that must not be empty.
bool read_entry_not_empty(wxZipInputStream& zip, const entry_map_t& entries, const wxString& name,
                          std::string& bytes) {
    return read_entry(zip, entries, name, bytes) && !bytes.empty();
}

// A picture entry that opens is decoded; undecodable bytes leave the picture
// invalid. False when the entry did not open.
bool read_picture(wxZipInputStream& zip, const entry_map_t& entries, const wxString& name, wxImage& image,
                  payload_check_t* check) {
    std::string bytes;
    if (!read_entry(zip, entries, name, bytes)) return false;
    wxMemoryInputStream in(bytes.data(), bytes.size());
    if (!image.LoadFile(in, wxBITMAP_TYPE_ANY)) {
        image = wxImage();
        if (check)
            check->warnings.push_back("picture \"" + std::string(name.utf8_str()) + "\" cannot be decoded");
    }
    return true;
}

bool refuse(payload_check_t* check, const std::string& why) {
    if (check) check->refusal = why;
    return false;
}

}  // namespace

bool read_payload(wxZipInputStream& zip, payload_info_t& out, payload_check_t* check) {
    using Core_Common::xml_node_t;
    // Damaged archives and pictures are answered by the result, never by the
    // toolkit's error log.
    wxLogNull quiet;

    entry_map_t entries;
    while (wxZipEntry* entry = zip.GetNextEntry()) entries[entry->GetName(wxPATH_UNIX)].reset(entry);

    std::string defines;
    if (!read_entry_not_empty(zip, entries, "defines.xml", defines))
        return refuse(check, entries.empty() ? "the package is not a ZIP archive (or holds no entries)"
                                             : "\"defines.xml\" is missing or empty");
    xml_node_t root;
    const bool parsed = root.parse_string(defines);
    // A document that does not parse leaves no keys; name the real cause.
    auto refuse_key = [check, parsed](const std::string& why) {
        return refuse(check, parsed ? why : "\"defines.xml\" is not well-formed XML");
    };
    auto text_of = [&root](const wchar_t* key, std::wstring& value) {
        xml_node_t* child = root.find_child(key);
        if (child) value = child->text();
        return child != nullptr;
    };

    payload_info_t info;
    std::wstring torrent_entry;
    if (text_of(L"torrent_file", torrent_entry)) {
        if (torrent_entry.empty()) return refuse_key("\"torrent_file\" is empty");
        if (!read_entry_not_empty(zip, entries, wxString(torrent_entry), info.torrent_bytes))
            return refuse_key("the torrent entry \"" + std::string(wxString(torrent_entry).utf8_str()) +
                              "\" named by \"torrent_file\" is missing or empty");
    } else if (!text_of(L"torrent_file_url", info.torrent_file_url) || info.torrent_file_url.empty()) {
        return refuse_key("neither \"torrent_file\" nor a non-empty \"torrent_file_url\" is given");
    }
    if (!text_of(L"title", info.title)) return refuse_key("\"title\" is missing");
    if (!text_of(L"title_URL", info.title_url)) return refuse_key("\"title_URL\" is missing");

    text_of(L"center_web_url", info.center_web_url);
    std::wstring picture;
    // A picture's link is read only when its entry opens.
    if (text_of(L"image_top_file", picture) &&
        read_picture(zip, entries, wxString(picture), info.image_top, check))
        text_of(L"image_top_URL", info.image_top_url);
    picture.clear();
    if (text_of(L"image_left_file", picture) &&
        read_picture(zip, entries, wxString(picture), info.image_left, check))
        text_of(L"image_left_URL", info.image_left_url);
    text_of(L"stats_started_URL", info.stats_started_url);
    text_of(L"stats_aborted_URL", info.stats_aborted_url);
    text_of(L"stats_completed_URL", info.stats_completed_url);

    out = std::move(info);
    if (check) check->refusal.clear();
    return true;
}

bool read_payload_bytes(const std::string& zip_bytes, payload_info_t& out, payload_check_t* check) {
    wxMemoryInputStream memory(zip_bytes.data(), zip_bytes.size());
    // Names not marked as UTF-8 are read in the fixed default code page
    // (UTF-8), never in the locale's charset: defines.xml names its entries in
    // UTF-8, and a package must read the same for every user and for the tool
    // that checked it.
    wxZipInputStream zip(memory, wxConvUTF8);
    return read_payload(zip, out, check);
}
