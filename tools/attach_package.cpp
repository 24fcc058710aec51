// attach_package: attaches a download package to a copy of the program.
//
//   attach_package --exe <program> --package <package.zip | folder> --out <copy>
//
// The package is checked by the same reader the program runs at start-up; a
// package the program would refuse is refused here with the reason, and
// nothing is written; so is an embedded torrent without an info dictionary,
// which the program refuses as soon as it opens the torrent. A folder is packed into a ZIP first. The package goes
// into the copy as the ELF section ".rsrc.ZIP.144" (replacing one that is
// already there), written with objcopy.
#include "app/read_payload.h"
#include "core/common/bencode.h"
#include "platform/process_spawn.h"

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const section = ".rsrc.ZIP.144";

int fail(const std::string& message) {
    std::cerr << "attach_package: " << message << "\n";
    return 1;
}

bool read_whole(const fs::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Packs every regular file below the folder, named by its relative path.
bool zip_folder(const fs::path& folder, std::string& bytes) {
    wxMemoryOutputStream memory;
    {
        wxZipOutputStream zip(memory, -1, wxConvUTF8);
        wxArrayString files;
        wxDir::GetAllFiles(wxString(folder.string()), &files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
        files.Sort();
        for (const wxString& file : files) {
            const fs::path relative = fs::relative(fs::path(file.utf8_string()), folder);
            std::string data;
            if (!read_whole(fs::path(file.utf8_string()), data)) return false;
            if (!zip.PutNextEntry(wxString::FromUTF8(relative.generic_string()))) return false;
            zip.Write(data.data(), data.size());
        }
        if (!zip.Close()) return false;
    }
    bytes.resize(memory.GetLength());
    memory.CopyTo(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string exe, package, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--exe") exe = argv[i + 1];
        else if (option == "--package") package = argv[i + 1];
        else if (option == "--out") out = argv[i + 1];
        else return fail("unknown option " + option);
    }
    if (exe.empty() || package.empty() || out.empty() || argc % 2 == 0)
        return fail("usage: attach_package --exe <program> --package <package.zip|folder> --out <copy>");

    wxInitializer toolkit;
    if (!toolkit.IsOk()) return fail("cannot initialise wxWidgets");
    // The program registers these before it reads its package.
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxJPEGHandler);

    std::string zip_bytes;
    std::error_code error;
    if (fs::is_directory(package, error)) {
        if (!zip_folder(package, zip_bytes)) return fail("cannot pack the folder " + package);
    } else if (!read_whole(package, zip_bytes)) {
        return fail("cannot read the package " + package);
    }

    payload_info_t info;
    payload_check_t check;
    const bool accepted = read_payload_bytes(zip_bytes, info, &check);
    for (const std::string& warning : check.warnings) std::cerr << "attach_package: warning: " << warning << "\n";
    if (!accepted) return fail("refused " + package + ": " + check.refusal);
    if (!info.torrent_bytes.empty()) {
        Core_Common::bencode_tree_t torrent;
        std::string info_hash;
        if (!torrent.parse(info.torrent_bytes.data(), info.torrent_bytes.size()) ||
            !torrent.get_string("__InfoHash__", info_hash) || info_hash.size() != 20)
            return fail("refused " + package + ": the embedded torrent has no readable info dictionary");
    }

    const fs::path copy = out;
    const fs::path zip_file = copy.string() + ".package.zip";
    if (!fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, error))
        return fail("cannot copy " + exe + " to " + out + ": " + error.message());
    fs::permissions(copy, fs::status(exe).permissions(), error);
    {
        std::ofstream zip_out(zip_file, std::ios::binary | std::ios::trunc);
        zip_out.write(zip_bytes.data(), static_cast<std::streamsize>(zip_bytes.size()));
        if (!zip_out) return fail("cannot write " + zip_file.string());
    }
    const bool attached =
        platform::run_process({"objcopy", "--remove-section", section, "--add-section",
                               std::string(section) + "=" + zip_file.string(), "--set-section-flags",
                               std::string(section) + "=noload,readonly", copy.string()},
                              120000) == 0;
    fs::remove(zip_file, error);
    if (!attached) {
        fs::remove(copy, error);
        return fail("objcopy could not attach the package to " + out);
    }
    std::cout << "attach_package: " << out << " carries \"" << wxString(info.title).utf8_string() << "\"\n";
    return 0;
}
