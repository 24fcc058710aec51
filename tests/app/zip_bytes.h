#pragma once
// ZIP archives built in memory for the package tests.
#include <wx/mstream.h>
#include <wx/zipstrm.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

using zip_entries_t = std::vector<std::pair<std::string, std::string>>;

// The bytes of a ZIP archive holding the entries in order (names in UTF-8).
inline std::string make_zip(const zip_entries_t& entries) {
    wxMemoryOutputStream memory;
    {
        wxZipOutputStream zip(memory);
        for (const auto& [name, data] : entries) {
            zip.PutNextEntry(wxString::FromUTF8(name));
            zip.Write(data.data(), data.size());
        }
        zip.Close();
    }
    std::string bytes(memory.GetLength(), '\0');
    memory.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

// The same with the entries stored (not compressed) and their names written
// as the given bytes, without the flag that marks them as UTF-8: what
// archivers that know no encoding write.
inline std::string make_plain_zip(const zip_entries_t& entries) {
    auto put = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string archive, directory;
    for (const auto& [name, data] : entries) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto offset = static_cast<std::uint32_t>(archive.size());
        // version 2.0, flags 0, stored, time and date 0
        put(archive, 0x04034b50, 4), put(archive, 20, 2), put(archive, 0, 2), put(archive, 0, 2);
        put(archive, 0, 4), put(archive, crc, 4), put(archive, size, 4), put(archive, size, 4);
        put(archive, static_cast<std::uint32_t>(name.size()), 2), put(archive, 0, 2);
        archive += name + data;
        put(directory, 0x02014b50, 4), put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0, 4), put(directory, crc, 4), put(directory, size, 4);
        put(directory, size, 4), put(directory, static_cast<std::uint32_t>(name.size()), 2);
        put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2);
        put(directory, 0, 4), put(directory, offset, 4);
        directory += name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    const auto count = static_cast<std::uint32_t>(entries.size());
    put(archive, 0x06054b50, 4), put(archive, 0, 2), put(archive, 0, 2), put(archive, count, 2);
    put(archive, count, 2), put(archive, static_cast<std::uint32_t>(directory.size()), 4);
    put(archive, directory_offset, 4), put(archive, 0, 2);
    return archive;
}

}  // namespace qv_test
