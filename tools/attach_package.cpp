// attach_package: attaches a download package to a copy of the program.
//
//   attach_package --exe <program> --package <package.zip | folder> --out <copy>
//
// The package is checked by the same reader the program runs at start-up; a
// package the program would refuse is refused here with the reason, and
// nothing is written; so is an embedded torrent without an info dictionary,
// which the program refuses as soon as it opens the torrent, and one whose
// layout can never be stored (no files, pieces that do not match the length,
// a path ending in an empty element). A folder is
// packed into a ZIP first. The package goes into the copy as the ELF section
// ".rsrc.ZIP.144" (replacing one that is already there), written with objcopy.
#include "app/read_payload.h"
#include "core/bittorrent/pieces/torrent_layout_check.h"
#include "core/common/bencode.h"
#include "platform/process_spawn.h"

#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Packs every file below the folder, named by its path relative to the
// folder. A symbolic link to a file is packed under the link's own name with
// the file's bytes; links to folders are not entered, so a link loop cannot
// make the walk endless.
bool zip_folder(const fs::path& folder, std::string& bytes, std::string& error) {
    std::vector<fs::path> files;
    std::error_code walk_error;
    const fs::path root = folder.lexically_normal();
    for (fs::recursive_directory_iterator it(root, walk_error), end; !walk_error && it != end;
         it.increment(walk_error)) {
        std::error_code type_error;
        if (fs::is_regular_file(it->path(), type_error)) files.push_back(it->path());
    }
    if (walk_error) {
        error = "cannot list the folder " + folder.string() + ": " + walk_error.message();
        return false;
    }
    std::sort(files.begin(), files.end());
    wxMemoryOutputStream memory;
    {
        wxZipOutputStream zip(memory, -1, wxConvUTF8);
        for (const fs::path& file : files) {
            std::string data;
            if (!read_whole(file, data)) {
                error = "cannot read " + file.string();
                return false;
            }
            const std::string name = file.lexically_relative(root).generic_string();
            if (!zip.PutNextEntry(wxString::FromUTF8(name))) {
                error = "cannot pack " + file.string();
                return false;
            }
            zip.Write(data.data(), data.size());
        }
        if (!zip.Close()) {
            error = "cannot pack the folder " + folder.string();
            return false;
        }
    }
    bytes.resize(memory.GetLength());
    memory.CopyTo(bytes.data(), bytes.size());
    return true;
}

// Writes the bytes to a new file of a name no other file has, beside `near`.
// Empty when that fails.
std::string write_temporary(const fs::path& near, const std::string& bytes) {
    std::string name = near.string() + ".package.XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return {};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    const bool ok = close(fd) == 0 && done == bytes.size();
    if (!ok) {
        unlink(name.c_str());
        return {};
    }
    return name;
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
        std::string why;
        if (!zip_folder(package, zip_bytes, why)) return fail(why);
    } else if (!read_whole(package, zip_bytes)) {
        return fail("cannot read the package " + package);
    }

    payload_info_t info;
    payload_check_t check;
    const bool accepted = read_payload_bytes(zip_bytes, info, &check);
    for (const std::string& warning : check.warnings)
        std::cerr << "attach_package: warning: " << warning << "\n";
    if (!accepted) return fail("refused " + package + ": " + check.refusal);
    if (!info.torrent_bytes.empty()) {
        Core_Common::bencode_tree_t torrent;
        std::string info_hash;
        if (!torrent.parse(info.torrent_bytes.data(), info.torrent_bytes.size()) ||
            !torrent.get_string("__InfoHash__", info_hash) || info_hash.size() != 20)
            return fail("refused " + package + ": the embedded torrent has no readable info dictionary");
        // A layout that can never complete would start and sit at 0 B.
        const Core_BitTorrent::torrent_layout_fault_enum fault = Core_BitTorrent::torrent_layout_fault(torrent);
        if (fault != Core_BitTorrent::layout_fine)
            return fail("refused " + package + ": " + Core_BitTorrent::torrent_layout_fault_text(fault));
    }

    const fs::path copy = out;
    if (!fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, error))
        return fail("cannot copy " + exe + " to " + out + ": " + error.message());
    fs::permissions(copy, fs::status(exe).permissions(), error);
    const std::string zip_file = write_temporary(copy, zip_bytes);
    if (zip_file.empty()) {
        fs::remove(copy, error);
        return fail("cannot write the package beside " + out);
    }
    const bool attached =
        platform::run_process({"objcopy", "--remove-section", section, "--add-section",
                               std::string(section) + "=" + zip_file, "--set-section-flags",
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
