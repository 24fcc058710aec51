/*
 * Runs the packaging tool as a separate process and checks its exit status, its messages and the
 * program copy it writes. Packages are built in temporary folders, as a folder or a ZIP, and
 * attached to a program. The package is then read back from the copy's ELF section and parsed with
 * the program's own payload reader, so both sides must agree on the format. Refused input must
 * give status 1, a reason in the output and no output file.
 */
#include "app/read_payload.h"
#include "platform/resources.h"
#include "tests/support/file_contents.h"
#include "tests/app/package_folder.h"
#include "tests/app/process_helpers.h"
#include "tests/app/zip_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

qv_test::run_result_t attach(const std::string& exe, const std::string& package, const std::string& out) {
    return qv_test::run_program({QV_ATTACH_PACKAGE, "--exe", exe, "--package", package, "--out", out});
}

// The entry names of a ZIP archive, in archive order.
std::vector<std::string> entry_names(const std::string& zip_bytes) {
    // The stream reads straight from the caller's bytes without copying them, so they must outlive
    // both streams.
    wxMemoryInputStream memory(zip_bytes.data(), zip_bytes.size());
    wxZipInputStream zip(memory);
    std::vector<std::string> names;
    // GetNextEntry hands over ownership of each entry and returns null after the last one, which
    // ends the loop.
    while (std::unique_ptr<wxZipEntry> entry{zip.GetNextEntry()})
        names.push_back(entry->GetName(wxPATH_UNIX).utf8_string());
    return names;
}

// The files of a folder, by name.
std::vector<std::string> files_in(const std::string& folder) {
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Subfolders are listed but not entered.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each package is wrong in one way, so that the reason printed can be tied to that fault.
TEST(AttachPackageTest, RefusesWhatTheProgramWouldRefuse) {
    qv_test::TempDir dir;
    const std::string not_zip = dir.file("not_a_zip.zip");
    qv_test::write_bytes(not_zip, "PK but not really a zip archive");
    const std::string no_defines = dir.file("no_defines");
    fs::create_directories(no_defines);
    qv_test::write_bytes(no_defines + "/a.torrent", qv_test::sample_torrent());
    const std::string malformed = qv_test::write_package_folder(dir.file("malformed"), "");
    // The outer defines element is never closed.
    qv_test::write_bytes(malformed + "/defines.xml", "<defines><title>x</title><title_URL>u</title_URL>");
    // The false leaves the torrent out of the folder, while defines.xml is there.
    const std::string no_torrent =
        qv_test::write_package_folder(dir.file("no_torrent"), qv_test::good_defines("T"), false);

    const std::string bad_torrent = qv_test::write_package_folder(dir.file("bad_torrent"), qv_test::good_defines("T"));
    // This is a valid bencoded dictionary, but it has no info key.
    qv_test::write_bytes(bad_torrent + "/a.torrent", "d4:name1:ae");

    const std::string no_files = qv_test::write_package_folder(dir.file("no_files"), qv_test::good_defines("T"));
    // Here the info dictionary is complete, but its file list is empty.
    qv_test::write_bytes(no_files + "/a.torrent", "d4:infod5:filesle4:name1:a12:piece lengthi16384e6:pieces0:ee");
    const std::string few_pieces = qv_test::write_package_folder(dir.file("few_pieces"), qv_test::good_defines("T"));
    // 100000 bytes in pieces of 16384 make 7 pieces, which need 7 hashes of 20 bytes, 140 in all.
    // Only one hash is given.
    qv_test::write_bytes(few_pieces + "/a.torrent", "d4:infod6:lengthi100000e4:name1:a12:piece lengthi16384e6:pieces20:" +
                                                        std::string(20, 'h') + "ee");

    // Pieces of 2 GiB, and the one hash their count needs.
    const std::string huge_pieces = qv_test::write_package_folder(dir.file("huge_pieces"), qv_test::good_defines("T"));
    // The count is right here, as 100000 bytes fit in one piece, so only the piece length can be
    // refused. 2147483648 is one more than a signed 32-bit number holds.
    qv_test::write_bytes(huge_pieces + "/a.torrent", "d4:infod6:lengthi100000e4:name1:a12:piece lengthi2147483648e"
                                                     "6:pieces20:" + std::string(20, 'h') + "ee");
    struct case_t {
        std::string package;
        const char* reason;
    };
    const std::vector<case_t> cases = {
        {not_zip, "not a ZIP"},
        {no_defines, "defines.xml\" is missing"},
        {malformed, "not well-formed"},
        {no_torrent, "a.torrent"},
        {bad_torrent, "no readable info dictionary"},
        {no_files, "the torrent has no files"},
        {few_pieces, "piece count does not match its length"},
        {huge_pieces, "piece length is not one the program takes"},
        {dir.file("absent"), "cannot read"},
    };
    for (const case_t& c : cases) {
        // The rows share one output path. That works because a refusal leaves nothing there, and a
        // file left by one row would fail its check at once.
        const std::string out = dir.file("copy");
        const qv_test::run_result_t result = attach(QV_PROGRAM, c.package, out);
        EXPECT_EQ(result.status, 1) << c.package << "\n" << result.output;
        EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(out)) << c.package;
    }
    // Without --package and --out the tool prints its usage and fails with the same status 1.
    const qv_test::run_result_t usage = qv_test::run_program({QV_ATTACH_PACKAGE, "--exe", QV_PROGRAM});
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.output.find("usage"), std::string::npos);
}

TEST(AttachPackageTest, EntryNamesAreReadAsUtf8WhateverTheLocale) {
    // An archive from a tool that does not mark its UTF-8 names, checked by
    // someone whose locale is plain "C": the names still match defines.xml,
    // as they do for the program whatever its user's locale.
    qv_test::TempDir dir;
    const std::string name = "\xe4\xb8\x8b\xe8\xbd\xbd.torrent";
    const std::string zip = dir.file("package.zip");
    qv_test::write_bytes(
        zip, qv_test::make_plain_zip({{"defines.xml", "<defines><torrent_file>" + name +
                                                          "</torrent_file><title>T</title><title_URL/></defines>"},
                                      {name, qv_test::sample_torrent()}}));
    const char* previous = std::getenv("LC_ALL");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer only tells whether the variable was set at all, so that an unset one is unset again
    // and not left empty.
    const std::string saved = previous ? previous : "";
    // The tool inherits this environment when it is started, so the variable has to be set before
    // the call.
    setenv("LC_ALL", "C", 1);
    const qv_test::run_result_t result = attach(QV_PROGRAM, zip, dir.file("copy"));
    if (previous) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(AttachPackageTest, FolderEntriesAreNamedByTheirPlaceInTheFolder) {
    // The torrent is a link to a file kept elsewhere, the picture lies in a
    // subfolder, and a link back to the folder itself must not be walked.
    qv_test::TempDir dir;
    fs::create_directories(dir.file("elsewhere"));
    qv_test::write_bytes(dir.file("elsewhere/kept.torrent"), qv_test::sample_torrent());
    const std::string folder = qv_test::write_package_folder(
        dir.file("package"), qv_test::good_defines("Linked") + "<image_top_file>pictures/top.png</image_top_file>",
        false);
    // The entry must carry the link's name, a.torrent, and the content of the file it points to,
    // not the name kept.torrent.
    fs::create_symlink(dir.file("elsewhere/kept.torrent"), folder + "/a.torrent");
    fs::create_directories(folder + "/pictures");
    qv_test::write_bytes(folder + "/pictures/top.png", "not a picture");
    // Following this link would find the same folder again at pictures/loop, then at
    // pictures/loop/pictures/loop, and so on.
    fs::create_directory_symlink(folder, folder + "/pictures/loop");

    const std::string copy = dir.file("out/QuillmarVuru");
    fs::create_directories(dir.file("out"));
    // The trailing slash must not shift the entry names, which are relative to the folder.
    const qv_test::run_result_t result = attach(QV_PROGRAM, folder + "/", copy);
    ASSERT_EQ(result.status, 0) << result.output;
    std::string zip;
    ASSERT_TRUE(platform::read_elf_section(copy, ".rsrc.ZIP.144", zip));
    // The whole list is compared, so an entry for the loop link or a path with a leading folder
    // would fail here.
    EXPECT_EQ(entry_names(zip), (std::vector<std::string>{"a.torrent", "defines.xml", "pictures/top.png"}));
    payload_info_t info;
    ASSERT_TRUE(read_payload_bytes(zip, info));
    EXPECT_EQ(info.torrent_bytes, qv_test::sample_torrent());
    // The package was handed to objcopy through a file of its own, removed again.
    EXPECT_EQ(files_in(dir.file("out")), std::vector<std::string>{"QuillmarVuru"});

    // A file that is no program: objcopy fails, and nothing is left behind.
    const std::string not_a_program = dir.file("not_a_program");
    // The package is good this time, so the failure comes from the step that adds it to the
    // program.
    qv_test::write_bytes(not_a_program, "#!/bin/sh\n");
    const qv_test::run_result_t refused = attach(not_a_program, folder, dir.file("out/second"));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("could not attach"), std::string::npos) << refused.output;
    EXPECT_EQ(files_in(dir.file("out")), std::vector<std::string>{"QuillmarVuru"});
}

TEST(AttachPackageTest, AttachesAFolderOrAZipAndReplacesAnEarlierPackage) {
    // The handler list is shared by the whole process and takes ownership of the object, so a
    // handler is added only when none is registered yet.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    qv_test::TempDir dir;
    const std::string first = qv_test::write_package_folder(
        dir.file("first"), qv_test::good_defines("First") + "<image_top_file>top.png</image_top_file>");
    // A picture that cannot be decoded is only a warning: the tool still succeeds and attaches the
    // package.
    qv_test::write_bytes(first + "/top.png", "not a picture");
    const std::string copy = dir.file("QuillmarVuru");
    const qv_test::run_result_t result = attach(QV_PROGRAM, first, copy);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("warning: picture \"top.png\" cannot be decoded"), std::string::npos);
    // The copy has to stay a program that its owner can run.
    EXPECT_TRUE((fs::status(copy).permissions() & fs::perms::owner_exec) != fs::perms::none);

    std::string zip;
    ASSERT_TRUE(platform::read_elf_section(copy, ".rsrc.ZIP.144", zip));
    payload_info_t info;
    ASSERT_TRUE(read_payload_bytes(zip, info));
    EXPECT_EQ(info.title, L"First");
    EXPECT_EQ(info.torrent_bytes, qv_test::sample_torrent());
    // Adding the package section must leave the program's other resource sections in place.
    std::string language;
    EXPECT_TRUE(platform::read_elf_section(copy, ".rsrc.XML.109", language)) << "built-in resources stay";

    // The copy itself as the program, with a ZIP as the package: one package
    // section remains, the new one.
    const std::string second_zip = dir.file("second.zip");
    const std::string second = qv_test::write_package_folder(dir.file("second"), qv_test::good_defines("Second"));
    // The -j drops the folder paths, so both files lie at the top of the archive under the bare
    // names the package uses.
    ASSERT_EQ(
        qv_test::run_program({"zip", "-j", "-q", second_zip, second + "/defines.xml", second + "/a.torrent"}).status,
        0);
    const std::string again = dir.file("again");
    // The input already carries the first package, so this run has to replace a section and not
    // just add one.
    ASSERT_EQ(attach(copy, second_zip, again).status, 0);
    ASSERT_TRUE(platform::read_elf_section(again, ".rsrc.ZIP.144", zip));
    ASSERT_TRUE(read_payload_bytes(zip, info));
    EXPECT_EQ(info.title, L"Second");
    const qv_test::run_result_t sections = qv_test::run_program({"objdump", "-h", again});
    // objdump lists each section by name, so counting the name counts the sections. Reading the
    // section alone would not show a second one of the same name.
    std::size_t count = 0;
    for (std::size_t at = sections.output.find(".rsrc.ZIP.144"); at != std::string::npos;
         at = sections.output.find(".rsrc.ZIP.144", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
}

}  // namespace
