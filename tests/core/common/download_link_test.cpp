/*
 * Tests the composing, classifying and parsing of download links, along with magnet links, URL
 * path scrambling and cookie headers. A link is made from a parameter record, recognised by its
 * scheme and host, and parsed back into a new record that must match. Numbers and lists are read
 * leniently, but a wrong frame or a malformed hash refuses the whole link. The tests also fix
 * which values mean "absent" and which input is dropped without an error. The last test replays
 * stored fuzzer inputs through the same round trip.
 */
#include "core/common/download_link.h"

#include "core/common/base_n.h"
#include "core/common/password_cipher.h"
#include "fuzz/link_round_trip.h"
#include "tests/support/file_contents.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

using namespace Core_Common;

const std::string hash_hex = "0102030405060708090a0b0c0d0e0f1011121314";
// The same 20 bytes as hash_hex and sample_hash, in base32: 160 bits are 40 hex digits or 32
// base32 characters.
const std::string hash_base32 = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

sha1_hash_t sample_hash() {
    sha1_hash_t h;
    for (std::uint8_t i = 0; i < 20; ++i) h.bytes[i] = static_cast<std::uint8_t>(i + 1);
    return h;
}

bt_link_param_t sample_bt() {
    bt_link_param_t p;
    p.name = L"a/b";
    p.size = 1234;
    p.info_hash = sample_hash();
    p.trackers = {"http://t1.example/announce", "udp://t2.example:80"};
    p.selected_files = {0, 2};
    return p;
}

TEST(DownloadLink, BitTorrentLinkComposesToKnownTextAndParsesBack) {
    std::string link;
    make_bt_link(sample_bt(), link);
    // The full text is compared because links already handed out must stay readable: a change made
    // to composer and parser together would still pass the round trip below.
    EXPECT_EQ(
        "qm://bt/"
        "QUEvYSUyRmIvMTIzNC8wMTAyMDMwNDA1MDYwNzA4MDkwYTBiMGMwZDBlMGYxMDExMTIxMzE0Lz90cmFja2VyPWh0dHAlM0El"
        "MkYlMkZ0MS5leGFtcGxlJTJGYW5ub3VuY2UmdHJhY2tlcj11ZHAlM0ElMkYlMkZ0Mi5leGFtcGxlJTNBODAmc2VsZWN0PTAl"
        "MkMyWlo=",
        link);

    // Starts as a different kind, so the check proves that classify_link wrote its answer.
    link_kind_enum kind = link_kind_ed;
    ASSERT_TRUE(classify_link(kind, link));
    EXPECT_EQ(link_kind_bt, kind);

    bt_link_param_t back;
    ASSERT_TRUE(parse_bt_link(link, back));
    EXPECT_EQ(L"a/b", back.name);
    EXPECT_EQ(1234, back.size);
    EXPECT_EQ(sample_hash(), back.info_hash);
    EXPECT_EQ(sample_bt().trackers, back.trackers);
    EXPECT_EQ((std::vector<int>{0, 2}), back.selected_files);
    // -1 means that the link did not carry the field, which keeps it apart from an explicit 0, as
    // in the full record below.
    EXPECT_EQ(-1, back.play);
    EXPECT_EQ(-1, back.vod);
    EXPECT_TRUE(back.torrent_url.empty());

    // Every field through a round trip, the command text included.
    bt_link_param_t full = sample_bt();
    // The name holds the link's own special characters. Without escaping the percent sign, "%41"
    // would come back as "A".
    full.name = L"\u4e2d\u6587 #1? 100%41 %";
    // Larger than 32 bits can hold, so a narrower type on the way would change it.
    full.size = 9876543210;
    full.torrent_url = "http://host.example/x.torrent";
    full.play = 3;
    full.vod = 0;
    full.exec = L"run it & see %2F";
    make_bt_link(full, link);
    bt_link_param_t again;
    ASSERT_TRUE(parse_bt_link(link, again));
    EXPECT_EQ(full.name, again.name);
    EXPECT_EQ(full.size, again.size);
    EXPECT_EQ(full.torrent_url, again.torrent_url);
    EXPECT_EQ(3, again.play);
    EXPECT_EQ(0, again.vod);
    EXPECT_EQ(full.exec, again.exec);
}

TEST(DownloadLink, PlainFormEqualsWrappedAndBadLinksAreRefused) {
    // The unwrapped form carries the same fields as readable text; the upper-case host shows that
    // case does not matter there.
    const std::string inner = "/a%2Fb/1234/" + hash_hex + "/?tracker=A&tracker=B&select=0%2C2";
    bt_link_param_t plain;
    ASSERT_TRUE(parse_bt_link("qm://BT2" + inner, plain));
    EXPECT_EQ(L"a/b", plain.name);
    EXPECT_EQ(1234, plain.size);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), plain.trackers);

    std::string not_wrapped, short_wrapped;
    // Decodes as base64 without trouble but starts with the wrong letters, so the parser has to
    // check the marks around the text as well.
    const std::string wrong = "XX" + inner + "ZZ";
    base64_encode(not_wrapped, wrong.data(), wrong.size());
    base64_encode(short_wrapped, "AZZ", 3);
    // After the two badly wrapped links come an empty body, a hash without the closing slash, a
    // hash of 39 digits, one with a digit that is not hex, and wrong hosts or schemes.
    for (const std::string& link :
         {"qm://bt/" + not_wrapped, "qm://bt/" + short_wrapped, std::string("qm://bt/"), "qm://bt2/a/1234/" + hash_hex,
          "qm://bt2/a/1234/" + hash_hex.substr(1) + "/", "qm://bt2/a/1234/" + hash_hex.substr(0, 39) + "x/",
          "qm://http2/a/1234/" + hash_hex + "/", "http://bt2/a/1234/" + hash_hex + "/",
          "qmtp://other/a/1/" + hash_hex + "/"}) {
        SCOPED_TRACE(link);
        bt_link_param_t out;
        EXPECT_FALSE(parse_bt_link(link, out));
    }
}

TEST(DownloadLink, TaskFormAndTrackerLists) {
    bt_link_param_t task;
    EXPECT_FALSE(parse_bt_link("qmtp://task/n/1/" + hash_hex + "/?server=https%3A%2F%2Fs.example%2Ft", task));
    // Starts again from an empty record, so nothing from the refused link can reach the checks
    // below.
    task = {};
    ASSERT_TRUE(parse_bt_link(
        "qmtp://task/n/1/" + hash_hex + "/?server=http%3A%2F%2Fs.example%2Ft&autoplay=1&select=1,,3", task));
    // The server value ends up as the torrent's URL and not in the tracker list. The same field
    // with an https address made the link above fail.
    EXPECT_EQ("http://s.example/t", task.torrent_url);
    EXPECT_EQ(1, task.play);
    EXPECT_EQ((std::vector<int>{1, 3}), task.selected_files);
    EXPECT_TRUE(task.trackers.empty());

    struct row {
        const char* query;
        std::vector<std::string> trackers;
    };
    // Empty tracker values are left out and do not make the link invalid, so a list can come back
    // empty from a successful parse.
    for (const row& r : {row{"tracker=A&tracker=B", {"A", "B"}}, row{"tracker=&tracker=B", {"B"}},
                         row{"tracker=A", {"A"}}, row{"tracker=", {}}, row{"play=x7&vod=", {}}}) {
        SCOPED_TRACE(r.query);
        bt_link_param_t out;
        ASSERT_TRUE(parse_bt_link("qm://bt2/n/1/" + hash_hex + "/?" + r.query, out));
        EXPECT_EQ(r.trackers, out.trackers);
    }
    bt_link_param_t numbers;
    ASSERT_TRUE(parse_bt_link("qm://bt2/n/12.5/" + hash_hex + "/?play=x7&vod=&select=2,b", numbers));
    // The first number in the text counts, so "x7" gives 7. A field that is present but empty
    // gives 0, not the -1 of an absent one.
    EXPECT_EQ(7, numbers.play);
    EXPECT_EQ(0, numbers.vod);
    // An item without digits becomes 0, whereas the empty item in "1,,3" above was skipped.
    EXPECT_EQ((std::vector<int>{2, 0}), numbers.selected_files);
    EXPECT_EQ(0, numbers.size);  // "12.5" is no 64-bit integer
}

TEST(DownloadLink, HttpAndFtpLinks) {
    http_link_param_t http;
    http.name = L"file.iso";
    http.url = "http://mirror.example/file.iso";
    http.user = "u";
    http.password = "p w";
    http.referer = "http://ref.example/";
    http.cookie = "a=1; b=2";
    http.headers = "X-A: 1";
    http.vod = true;
    std::string link;
    make_http_link(http, link);
    link_kind_enum kind = link_kind_bt;
    ASSERT_TRUE(classify_link(kind, link));
    EXPECT_EQ(link_kind_http, kind);
    http_link_param_t back;
    ASSERT_TRUE(parse_http_link(link, back));
    EXPECT_EQ(http.name, back.name);
    EXPECT_EQ(http.url, back.url);
    EXPECT_EQ("u", back.user);
    EXPECT_EQ("p w", back.password);
    EXPECT_EQ(http.referer, back.referer);
    EXPECT_EQ(http.cookie, back.cookie);
    EXPECT_EQ("X-A: 1", back.headers);
    EXPECT_FALSE(back.play);
    EXPECT_TRUE(back.vod);

    // Presence sets the flags, whatever the value.
    http_link_param_t flags;
    ASSERT_TRUE(parse_http_link("qm://http2/n/?url=&play=0", flags));
    EXPECT_TRUE(flags.play);

    struct row {
        const char* header;
        const char* kept;
    };
    // Range and If-Modified-Since lines are removed, whatever their case and even with a blank
    // before the colon. Empty lines and lines without a colon go too. Kept lines retain their own
    // line end, so "X-A: 1" still ends in CR LF after the Range line behind it is gone.
    for (const row r : {row{"Range: bytes=0-\r\nX-A: 1", "X-A: 1"}, row{"X-A: 1\r\nRange: x", "X-A: 1\r\n"},
                        row{"X-A: 1\r\n\r\nif-modified-since : y\nX-B:2", "X-A: 1\r\nX-B:2"},
                        row{"no colon\r\nX-C: 3", "X-C: 3"}}) {
        SCOPED_TRACE(r.header);
        std::string encoded = url_encode(r.header);
        http_link_param_t out;
        ASSERT_TRUE(parse_http_link("qm://http2/n/?header=" + encoded, out));
        EXPECT_EQ(r.kept, out.headers);
    }
    http_link_param_t refused;
    // The slash after the name is required even when no query follows.
    EXPECT_FALSE(parse_http_link("qm://http2/n", refused));
    EXPECT_FALSE(parse_http_link("qm://ftp2/n/?url=x", refused));

    ftp_link_param_t ftp;
    ftp.name = L"dir/f";
    ftp.url = "ftp://ftp.example/pub/f";
    ftp.play = true;
    make_ftp_link(ftp, link);
    ASSERT_TRUE(classify_link(kind, link));
    EXPECT_EQ(link_kind_ftp, kind);
    ftp_link_param_t ftp_back;
    ASSERT_TRUE(parse_ftp_link(link, ftp_back));
    EXPECT_EQ(ftp.name, ftp_back.name);
    EXPECT_EQ(ftp.url, ftp_back.url);
    EXPECT_TRUE(ftp_back.play);
    EXPECT_FALSE(ftp_back.vod);
}

TEST(DownloadLink, ClassifyingKinds) {
    struct row {
        const char* link;
        bool ok;
        link_kind_enum kind;
    };
    // Scheme and host are compared without regard to case, and a host counts only under its own
    // scheme: "bt" is known to qm but not to qmtp. On failure the kind is expected to keep its
    // starting value.
    for (const row r : {row{"QM://ED2/x", true, link_kind_ed}, row{"qm://ed/x", true, link_kind_ed},
                        row{"QMTP://Task/x", true, link_kind_bt}, row{"qm://ftp2/", true, link_kind_ftp},
                        row{"qm://other/x", false, link_kind_ed}, row{"magnet:?xt=x", false, link_kind_ed},
                        row{"qmtp://bt/x", false, link_kind_ed}}) {
        SCOPED_TRACE(r.link);
        link_kind_enum kind = link_kind_ed;
        EXPECT_EQ(r.ok, classify_link(kind, r.link));
        EXPECT_EQ(r.kind, kind);
    }
}

TEST(DownloadLink, CommandsInLinksAreNeverRun) {
    qv_test::TempDir temp;
    // The command would create this file, so its absence after the parse shows that the text was
    // not executed.
    const std::string marker = temp.file("ran");
    bt_link_param_t p = sample_bt();
    p.exec = L"touch " + std::wstring(marker.begin(), marker.end());
    std::string link;
    make_bt_link(p, link);
    bt_link_param_t back;
    ASSERT_TRUE(parse_bt_link(link, back));
    EXPECT_EQ(p.exec, back.exec);  // kept as data
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MagnetLink, HashFormsTrackersAndSize) {
    struct row {
        std::string link;
        std::vector<std::string> trackers;
    };
    // Hex and base32 hashes are accepted in either case, and trackers may be written as tr, tr.N
    // or tr[N] with escaped brackets. They are collected in link order, empty ones are dropped,
    // and xt need not come first.
    for (const row& r :
         {row{"magnet:?xt=urn:btih:" + hash_hex + "&tr=A&tr=B", {"A", "B"}},
          row{"MAGNET:?xt=urn:btih:" + hash_base32 + "&tr.0=A&tr.1=B", {"A", "B"}},
          row{"magnet:?xt=urn:btih:" + std::string("aebagbafaydqqcikbmga2dqpcaireeyu") + "&tr=A", {"A"}},
          row{"magnet:?tr%5B0%5D=A&xt=urn:btih:" + std::string("0102030405060708090A0B0C0D0E0F1011121314") +
                  "&tr=&tr.0=C",
              {"A", "C"}}}) {
        SCOPED_TRACE(r.link);
        magnet_link_param_t out;
        ASSERT_TRUE(parse_magnet_link(r.link, out));
        EXPECT_EQ(sample_hash(), out.info_hash);
        EXPECT_EQ(r.trackers, out.trackers);
    }

    magnet_link_param_t named;
    ASSERT_TRUE(parse_magnet_link(
        "magnet:?xt=urn:btih:" + hash_hex + "&dn=Big%20File%C3%A9&xl=1048576&tr=http%3A%2F%2Ft.example%2Fa", named));
    // Escapes are decoded to bytes first and then read as UTF-8: C3 A9 is the single character
    // U+00E9.
    EXPECT_EQ(L"Big File\u00e9", named.name);
    EXPECT_EQ(1048576, named.size);
    EXPECT_EQ((std::vector<std::string>{"http://t.example/a"}), named.trackers);
    magnet_link_param_t odd_size;
    ASSERT_TRUE(parse_magnet_link("magnet:?xt=urn:btih:" + hash_hex + "&xl=1.5e3", odd_size));
    // An unreadable size gives 0 and leaves the link valid, since the hash alone identifies the
    // download.
    EXPECT_EQ(0, odd_size.size);

    // Besides wrong lengths and other schemes, these cover "g", which is no hex digit, "1", which
    // is not in the base32 alphabet, and a hash of all zeros in both spellings.
    for (const std::string& link :
         {"magnet:?xt=urn:sha1:" + hash_hex, "magnet:?xt=urn:btih:" + hash_hex.substr(1),
          "magnet:?xt=urn:btih:" + hash_hex.substr(1) + "g", "magnet:?xt=urn:btih:" + hash_base32.substr(1) + "1",
          "magnet:?xt=urn:btih:" + std::string(40, '0'), "magnet:?xt=urn:btih:" + std::string(32, 'A'),
          std::string("magnet:?dn=x"), "http://x/?xt=urn:btih:" + hash_hex}) {
        SCOPED_TRACE(link);
        magnet_link_param_t out;
        EXPECT_FALSE(parse_magnet_link(link, out));
    }
    EXPECT_EQ(-12, parse_int64_w(L"size -12 MB"));
    EXPECT_EQ(0, parse_int64_w(L"none"));
}

// The source's side: strip the marks, turn "?" back into "/", decode, decrypt.
std::string unscramble(const std::string& scrambled_url) {
    UrlValue u;
    parse_url(scrambled_url, u);
    std::string s = u.path.substr(1);
    // One slash of the encoded text may have become a "?", and parse_url then splits the text
    // there, so the two halves are joined again.
    if (!u.query.empty()) s += "?" + u.query;
    std::string b64;
    for (const char c : s) {
        // Standard base64 uses neither "-" nor "_", so dropping them loses no data. The "="
        // padding was left out of the URL and is put back until the length is a multiple of 4.
        if (c == '-' || c == '_') continue;
        b64.push_back(c == '?' ? '/' : c);
    }
    while (b64.size() % 4) b64.push_back('=');
    std::string data;
    base64_decode(data, b64.data(), b64.size());
    // The text returned on failure cannot equal the expected path, so the caller's comparison
    // fails with a readable message.
    if (!decrypt_with_password("\xc3\x61\x7a\x09\xe4\xbd\x2f\x58", data)) return "<no decrypt>";
    return data;
}

TEST(ScrambleUrlPath, DecryptsBackToPathAndQuery) {
    const std::string original = "http://mirror.example:8080/dir/file%20name.bin?a=1&b=2";
    std::set<std::string> seen;
    // Scrambling gives varying results, so one pass proves little. Each of the 300 must decrypt,
    // keep host and port readable and hold at most one "?", and over 290 must differ.
    for (int i = 0; i < 300; ++i) {
        std::string url = original;
        scramble_url_path(url);
        ASSERT_EQ(0u, url.rfind("http://mirror.example:8080/", 0)) << url;
        EXPECT_EQ(std::string::npos, url.find('='));
        const auto marks = std::count(url.begin(), url.end(), '?');
        EXPECT_LE(marks, 1);
        ASSERT_EQ("dir/file%20name.bin?a=1&b=2", unscramble(url)) << url;
        seen.insert(url);
    }
    EXPECT_GT(seen.size(), 290u);
}

TEST(CookieHeader, ParseAndBuild) {
    std::map<std::string, std::string> cookies = {{"stale", "1"}};
    parse_cookie_header(cookies, " a=1; b = 2 ;c;d=x=y;a=3");
    // The map is emptied first, so "stale" is gone. Blanks are trimmed only in front of a name, an
    // item without "=" is dropped, the value starts after the first "=", and the last of two equal
    // names wins.
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "3"}, {"b ", " 2"}, {"d", "x=y"}}), cookies);
    std::string text;
    build_cookie_header(cookies, text);
    // The order is that of the map's sorted keys, not of the header that was parsed.
    EXPECT_EQ("a=3; b = 2; d=x=y", text);
    build_cookie_header({}, text);
    EXPECT_EQ("", text);
}

// Every seed of the link fuzzer, every crashing input a run left in
// fuzz/crashes and every input kept as a regression reads back unchanged.
TEST(DownloadLink, FuzzInputsRoundTrip) {
    const auto inputs = qv_test::fuzz_inputs("fuzz_links", "links");
    for (const auto& input : inputs) EXPECT_TRUE(qv_fuzz::links_round_trip(qv_test::read_bytes(input))) << input;
    // Without a minimum, a folder that was not found would leave the loop empty and the test would
    // pass.
    EXPECT_GE(inputs.size(), 10u);  // the seeds and the kept regressions
}

}  // namespace
