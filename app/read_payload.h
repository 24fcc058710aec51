#pragma once
// Reads the download package (a ZIP archive holding "defines.xml", the
// .torrent and two optional pictures) into payload_info_t.
#include "app/payload_info.h"

#include <string>
#include <vector>

class wxZipInputStream;

// Why a package was refused, and what was wrong with it without refusing it
// (pictures that do not decode). Used by the tool that attaches packages, so
// that it refuses exactly what the program would refuse.
struct payload_check_t {
    std::string refusal;                // empty when the package was accepted
    std::vector<std::string> warnings;
};

// False when the package cannot be used; `out` is then left untouched.
// Pictures are decoded with the image handlers registered at the time.
bool read_payload(wxZipInputStream& zip, payload_info_t& out, payload_check_t* check = nullptr);

// The same over the bytes of a ZIP archive (entry names in UTF-8, whatever
// the locale).
bool read_payload_bytes(const std::string& zip_bytes, payload_info_t& out, payload_check_t* check = nullptr);
