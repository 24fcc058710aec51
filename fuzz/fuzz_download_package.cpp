// The download package carried by the program: a ZIP archive from memory
// read as at start-up (its entries, "defines.xml", the .torrent and the
// pictures). With the first input byte odd, the rest is taken as
// "defines.xml" and packed here with a torrent beside it, so that the
// document's reading is reached; even, the rest is the archive itself.
#include "app/read_payload.h"
#include "fuzz/bittorrent_host.h"

#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string zip_of(const std::string& defines) {
    wxMemoryOutputStream memory;
    {
        wxZipOutputStream zip(memory);
        zip.PutNextEntry("defines.xml");
        zip.Write(defines.data(), defines.size());
        static const std::string torrent = qv_fuzz::sample_torrent();
        zip.PutNextEntry("sample.torrent");
        zip.Write(torrent.data(), torrent.size());
        zip.Close();
    }
    std::string out(memory.GetSize(), '\0');
    memory.CopyTo(out.data(), out.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // wxWidgets is set up once, with the picture decoders the program has.
    static wxInitializer wx;
    static const bool handlers = [] {
        wxLog::EnableLogging(false);
        wxInitAllImageHandlers();
        return true;
    }();
    (void)handlers;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    payload_info_t info;
    payload_check_t check;
    read_payload_bytes((data[0] & 1) ? zip_of(rest) : rest, info, &check);
    return 0;
}
