#pragma once
// Download packages written as folders for the tests.
#include "tests/support/file_contents.h"

#include <filesystem>
#include <string>

namespace qv_test {

inline const char* sample_torrent() {
    return "d8:announce30:http://127.0.0.1:6969/announce4:infod6:lengthi3e4:name5:a.txt"
           "12:piece lengthi16384e6:pieces20:01234567890123456789ee";
}

// A package folder with defines.xml (the given children inside the root) and
// the given torrent entry.
inline std::string write_package_folder(const std::string& folder, const std::string& defines_children,
                                        bool with_torrent = true) {
    std::filesystem::create_directories(folder);
    write_bytes(folder + "/defines.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<defines>" + defines_children + "</defines>\n");
    if (with_torrent) write_bytes(folder + "/a.torrent", sample_torrent());
    return folder;
}

inline std::string good_defines(const std::string& title) {
    return "<torrent_file>a.torrent</torrent_file><title>" + title +
           "</title><title_URL>http://127.0.0.1:1/title</title_URL>"
           "<center_web_url>http://127.0.0.1:1/center</center_web_url>";
}

}  // namespace qv_test
