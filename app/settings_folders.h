#pragma once
// Where the program keeps its settings: a "QuillmarVuru" folder under the
// user's application-data folder, with a "downloads" folder inside it for
// the files of each download (named after the torrent's info hash).
#include "core/common/path.h"

#include <string>

// <application data>/QuillmarVuru; empty when the system gives no
// application-data folder (nothing is then read or written, rather than
// falling back to the current folder).
Core_Common::path_t settings_folder();
// settings_folder()/downloads; empty like settings_folder().
Core_Common::path_t downloads_folder();

// The file of one download in downloads_folder(): the info hash as 40
// upper-case hexadecimal digits followed by suffix (".xml",
// "_detail.xml"). The hash text may be in either case; anything but 40
// hexadecimal digits gives the empty path, so no other text ever becomes
// part of a file name.
Core_Common::path_t download_file_path(const std::wstring& info_hash_text, const wchar_t* suffix);

// The save folder offered when none is stored: the user's download folder
// (platform::download_folder()), or "save" in the executable's folder when
// there is no home folder at all.
std::wstring default_save_folder();
