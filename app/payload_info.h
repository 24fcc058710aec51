#pragma once
// The download package of this copy of the program: what defines.xml in the
// embedded ZIP describes, read once at start-up and read-only afterwards.
#include <wx/image.h>

#include <string>

struct payload_info_t {
    std::wstring torrent_file_url;  // where to fetch the .torrent when it is not embedded
    std::wstring title;             // window title, instruction text, ${TASK_TITLE}
    std::wstring title_url;         // target of the name link
    std::string torrent_bytes;      // the embedded .torrent
    wxImage image_top;              // invalid when absent or undecodable
    std::wstring image_top_url;
    std::wstring center_web_url;    // page of the embedded browser
    wxImage image_left;
    std::wstring image_left_url;
    std::wstring stats_started_url;
    std::wstring stats_aborted_url;
    std::wstring stats_completed_url;
};
