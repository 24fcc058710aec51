/*
 * Exercises read_payload_bytes on ZIP packages that are assembled in memory, so no package files
 * are needed. Each test writes a defines.xml through defines(), packs it with make_zip beside
 * torrent and picture entries, and then checks the payload_info_t that was filled or the refusal
 * text. A refusal ends the read with false and a reason in payload_check_t, while a picture that
 * does not decode leaves a warning and the read still succeeds. The fixture registers the PNG
 * handler first, because the picture tests both encode and decode PNG data.
 */
#include "app/read_payload.h"

#include "tests/app/zip_bytes.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using entries_t = qv_test::zip_entries_t;
using qv_test::make_zip;

// Encodes a one-colour picture of the given size. SaveFile finds its encoder among the registered
// handlers, so call this from a ReadPayloadTest body, after SetUp has run.
std::string png_bytes(int width, int height) {
    wxImage image(width, height);
    image.SetRGB(wxRect(0, 0, width, height), 10, 120, 200);
    wxMemoryOutputStream out;
    image.SaveFile(out, wxBITMAP_TYPE_PNG);
    std::string bytes(out.GetLength(), '\0');
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

// The children are inserted without escaping, so they must already be well-formed XML in UTF-8.
// The malformed case writes its document by hand for that reason.
std::string defines(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package>" + children + "</package>";
}

// A minimal torrent: one file "a" of 1 byte with 16384-byte pieces, which gives one piece and so a
// single 20-byte hash.
const std::string torrent = "d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee";
// Both elements must be present in a package, so cases that are meant to fail for another reason
// append these.
const std::string titles = "<title>Sample</title><title_URL>http://127.0.0.1/t</title_URL>";

// wxImage keeps its handlers for the whole process and owns the ones added. SetUp runs before each
// test, so the lookup prevents a second registration.
struct ReadPayloadTest : testing::Test {
    void SetUp() override {
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    }
};

// An empty entries list stands for bytes that are no archive at all. reason_part has to occur
// somewhere in the refusal text.
struct rejected_case_t {
    const char* what;
    entries_t entries;
    const char* reason_part;
};

// Apart from the first rows, each case breaks one thing in an otherwise complete package. An
// address does not rescue a package whose named torrent is absent. The missing title is searched
// for with its quotation marks, because a bare title would also match title_URL.
TEST_F(ReadPayloadTest, RefusesPackagesThatCannotBeUsed) {
    const std::vector<rejected_case_t> cases = {
        {"not a ZIP", {}, "not a ZIP"},
        {"no defines.xml", {{"a.torrent", torrent}}, "defines.xml"},
        {"empty defines.xml", {{"defines.xml", ""}, {"a.torrent", torrent}}, "defines.xml"},
        {"malformed XML", {{"defines.xml", "<package><title>x</package"}, {"a.torrent", torrent}}, "well-formed"},
        {"embedded torrent missing although an address is given",
         {{"defines.xml", defines("<torrent_file>a.torrent</torrent_file>"
                                  "<torrent_file_url>http://127.0.0.1/a.torrent</torrent_file_url>" + titles)}},
         "a.torrent"},
        {"embedded torrent empty",
         {{"defines.xml", defines("<torrent_file>a.torrent</torrent_file>" + titles)}, {"a.torrent", ""}},
         "a.torrent"},
        {"torrent_file names nothing",
         {{"defines.xml", defines("<torrent_file></torrent_file>" + titles)}, {"a.torrent", torrent}},
         "torrent_file"},
        {"no torrent_file and an empty address",
         {{"defines.xml", defines("<torrent_file_url></torrent_file_url>" + titles)}}, "torrent_file_url"},
        {"no torrent source at all", {{"defines.xml", defines(titles)}}, "torrent_file_url"},
        {"title missing",
         {{"defines.xml", defines("<torrent_file>a.torrent</torrent_file><title_URL>u</title_URL>")},
          {"a.torrent", torrent}},
         "\"title\""},
        {"title_URL missing",
         {{"defines.xml", defines("<torrent_file>a.torrent</torrent_file><title>t</title>")}, {"a.torrent", torrent}},
         "title_URL"},
    };
    for (const rejected_case_t& c : cases) {
        const std::string zip = c.entries.empty() ? std::string("this is not a zip archive") : make_zip(c.entries);
        payload_info_t info;
        // A marker value: if it survives, the refused read did not overwrite the caller's title.
        info.title = L"untouched";
        payload_check_t check;
        EXPECT_FALSE(read_payload_bytes(zip, info, &check)) << c.what;
        EXPECT_NE(check.refusal.find(c.reason_part), std::string::npos) << c.what << ": " << check.refusal;
        EXPECT_EQ(info.title, L"untouched") << c.what;
    }
}

TEST_F(ReadPayloadTest, EmbeddedTorrentWinsOverTheAddressAndAllKeysAreRead) {
    // The title holds raw UTF-8: the bytes c3 a9 must come back as the single character U+00E9,
    // and e4 b8 ad as U+4E2D.
    const std::string xml = defines(
        "<torrent_file>dir/a.torrent</torrent_file>"
        "<torrent_file_url>http://127.0.0.1/a.torrent</torrent_file_url>"
        "<title>Caf\xc3\xa9 \xe4\xb8\xad</title><title_URL>http://127.0.0.1/title</title_URL>"
        "<center_web_url>http://127.0.0.1/center</center_web_url>"
        "<image_top_file>top.png</image_top_file><image_top_URL>http://127.0.0.1/top</image_top_URL>"
        "<image_left_file>left.png</image_left_file><image_left_URL>http://127.0.0.1/left</image_left_URL>"
        "<stats_started_URL>s1</stats_started_URL><stats_aborted_URL>s2</stats_aborted_URL>"
        "<stats_completed_URL>s3</stats_completed_URL>");
    // dir/a.torrent is packed twice with different contents, so the result shows which copy was
    // taken. The two pictures differ in size, so swapping top and left would be noticed.
    const std::string zip = make_zip({{"defines.xml", xml},
                                      {"dir/a.torrent", "older copy"},
                                      {"top.png", png_bytes(551, 153)},
                                      {"left.png", png_bytes(107, 42)},
                                      {"dir/a.torrent", torrent}});
    payload_info_t info;
    payload_check_t check;
    ASSERT_TRUE(read_payload_bytes(zip, info, &check)) << check.refusal;
    EXPECT_TRUE(check.refusal.empty());
    EXPECT_TRUE(check.warnings.empty());
    EXPECT_EQ(info.torrent_bytes, torrent);  // the later entry of the same name
    EXPECT_TRUE(info.torrent_file_url.empty());
    EXPECT_EQ(info.title, L"Caf\u00e9 \u4e2d");
    EXPECT_EQ(info.title_url, L"http://127.0.0.1/title");
    EXPECT_EQ(info.center_web_url, L"http://127.0.0.1/center");
    ASSERT_TRUE(info.image_top.IsOk());
    EXPECT_EQ(info.image_top.GetSize(), wxSize(551, 153));
    EXPECT_EQ(info.image_top_url, L"http://127.0.0.1/top");
    ASSERT_TRUE(info.image_left.IsOk());
    EXPECT_EQ(info.image_left.GetSize(), wxSize(107, 42));
    EXPECT_EQ(info.image_left_url, L"http://127.0.0.1/left");
    EXPECT_EQ(info.stats_started_url, L"s1");
    EXPECT_EQ(info.stats_aborted_url, L"s2");
    EXPECT_EQ(info.stats_completed_url, L"s3");
}

TEST_F(ReadPayloadTest, OptionalPartsAndTheTorrentAddress) {
    // Address only, empty title, a top picture that is absent and a left one
    // that does not decode.
    const std::string xml = defines(
        "<torrent_file_url>http://127.0.0.1/a.torrent</torrent_file_url>"
        "<title></title><title_URL></title_URL>"
        "<image_top_file>missing.png</image_top_file><image_top_URL>http://127.0.0.1/top</image_top_URL>"
        "<image_left_file>left.png</image_left_file><image_left_URL>http://127.0.0.1/left</image_left_URL>");
    payload_info_t info;
    payload_check_t check;
    // The empty title elements are accepted here, whereas leaving them out is refused.
    ASSERT_TRUE(read_payload_bytes(make_zip({{"defines.xml", xml}, {"left.png", "not a picture"}}), info, &check))
        << check.refusal;
    EXPECT_EQ(info.torrent_file_url, L"http://127.0.0.1/a.torrent");
    EXPECT_TRUE(info.torrent_bytes.empty());
    EXPECT_TRUE(info.title.empty());
    EXPECT_FALSE(info.image_top.IsOk());
    EXPECT_TRUE(info.image_top_url.empty());  // read only when the picture's entry opens
    EXPECT_FALSE(info.image_left.IsOk());
    EXPECT_EQ(info.image_left_url, L"http://127.0.0.1/left");
    // One warning for two unusable pictures: the absent top.png is passed over silently, and
    // left.png is reported because its entry exists but does not decode.
    ASSERT_EQ(check.warnings.size(), 1u);
    EXPECT_NE(check.warnings[0].find("left.png"), std::string::npos);
    EXPECT_TRUE(info.center_web_url.empty());
    EXPECT_TRUE(info.stats_completed_url.empty());

    // An empty picture entry opens: its link is read, the picture stays invalid.
    const std::string empty_picture = defines("<torrent_file_url>u</torrent_file_url>" + titles +
                                              "<image_top_file>top.png</image_top_file>"
                                              "<image_top_URL>http://127.0.0.1/top</image_top_URL>");
    // The check argument is left out, as it is optional. info still holds an empty image_top_url
    // from the read above, so the link found afterwards comes from this one.
    ASSERT_TRUE(read_payload_bytes(make_zip({{"defines.xml", empty_picture}, {"top.png", ""}}), info));
    EXPECT_FALSE(info.image_top.IsOk());
    EXPECT_EQ(info.image_top_url, L"http://127.0.0.1/top");
}

TEST_F(ReadPayloadTest, EntryNamesAreCaseSensitive) {
    const std::string xml = defines("<torrent_file>A.torrent</torrent_file>" + titles);
    payload_info_t info;
    // First the torrent entry differs in case from the name in the XML, then defines.xml itself
    // does; the third package matches exactly and is accepted.
    EXPECT_FALSE(read_payload_bytes(make_zip({{"defines.xml", xml}, {"a.torrent", torrent}}), info));
    EXPECT_FALSE(read_payload_bytes(make_zip({{"Defines.xml", xml}, {"A.torrent", torrent}}), info));
    EXPECT_TRUE(read_payload_bytes(make_zip({{"defines.xml", xml}, {"A.torrent", torrent}}), info));
}

TEST_F(ReadPayloadTest, TruncatedArchiveIsRefusedWithoutCrashing) {
    // Bytes that do not compress, so a cut lands inside the torrent's data.
    std::string noise(100000, '\0');
    // A fixed seed makes the noise identical on each run. Unsigned arithmetic wraps at 32 bits,
    // and the top byte is kept because the low bits of such a generator repeat quickly. The first
    // state is 3554416254, which gives the byte 211.
    std::uint32_t state = 12345;
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    const std::string zip = make_zip({{"defines.xml", defines("<torrent_file>a.torrent</torrent_file>" + titles)},
                                      {"a.torrent", noise}});
    // A ZIP keeps its directory at the end, so both cuts lose it. Ten bytes do not even hold the
    // 30-byte header of the first entry.
    for (std::size_t keep : {zip.size() / 2, std::size_t{10}}) {
        payload_info_t info;
        EXPECT_FALSE(read_payload_bytes(zip.substr(0, keep), info)) << keep;
    }
}

}  // namespace
