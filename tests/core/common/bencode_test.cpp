/*
 * Checks the bencode reader and writers, first on short hand-written texts and then on torrents
 * made by mktorrent. The reader flattens a text into two maps, one of strings and one of integers,
 * whose keys are the dictionary keys and list indexes on the way to a value, joined with "-". For
 * a top-level "info" value it adds the reserved entries with its raw bytes and their SHA-1.
 * Hostile, truncated and oversized inputs test its limits, and the real torrents are compared with
 * hashes computed outside the reader. The last tests run saved fuzzer inputs and every prefix of a
 * torrent through a shared consistency check.
 */
#include "core/common/bencode.h"

#include "core/common/byte_values.h"
#include "core/common/digest.h"

#include "fuzz/bencode_consistency.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

using namespace Core_Common;
namespace fs = std::filesystem;

// The result is checked with EXPECT, so the tree comes back even when the outcome is the wrong one
// and the caller's own checks still run. The message is cut to 60 characters because some inputs
// are 100,000 bytes and longer.
bencode_tree_t parsed(const std::string& text, bool expect_ok = true) {
    bencode_tree_t tree;
    EXPECT_EQ(expect_ok, tree.parse(text.data(), text.size())) << text.substr(0, 60);
    return tree;
}

// Computes the expected hash straight from the bytes, without the tree, so the reader's info hash
// has something to be compared with.
std::string sha1_hex(const std::string& bytes) {
    sha1_hash_t h;
    sha1_digest(bytes.data(), bytes.size(), h.data(), false);
    return h.to_hex();
}

TEST(BencodeRead, TorrentShapedTextGivesPathsAndInfoEntries) {
    const bencode_tree_t tree = parsed("d8:announce3:abc4:infod4:name1:xee");
    std::string s;
    ASSERT_TRUE(tree.get_string("announce", s));
    EXPECT_EQ("abc", s);
    ASSERT_TRUE(tree.get_string("info-name", s));
    EXPECT_EQ("x", s);
    // The outer "d", "8:announce", "3:abc" and "4:info" take 1, 10, 5 and 6 bytes, so the info
    // value begins at 22. Its 11 bytes include its own "d" and "e", and the hash covers both.
    EXPECT_EQ(22u, tree.info_start());
    EXPECT_EQ(11u, tree.info_length());
    ASSERT_TRUE(tree.get_string("__MetaData__", s));
    EXPECT_EQ("d4:name1:xe", s);
    ASSERT_TRUE(tree.get_string("__InfoHashHex__", s));
    EXPECT_EQ(sha1_hex("d4:name1:xe"), s);
    ASSERT_TRUE(tree.get_string("__InfoHash__", s));
    EXPECT_EQ(hex_decode(sha1_hex("d4:name1:xe")), s);
    // These are announce, info-name and the three reserved entries, which are kept among the
    // strings.
    EXPECT_EQ(5u, tree.strings().size());
    EXPECT_TRUE(tree.integers().empty());
}

TEST(BencodeRead, PathsOfListsDictionariesAndCollisions) {
    std::int64_t v = 0;
    bencode_tree_t list = parsed("li1ei2ee");
    ASSERT_TRUE(list.get_int64("0", v));
    EXPECT_EQ(1, v);
    ASSERT_TRUE(list.get_int64("1", v));
    EXPECT_EQ(2, v);

    EXPECT_TRUE(parsed("d1:ad1:bli5eeee").get_int64("a-b-0", v));
    EXPECT_EQ(5, v);

    // A key that occurs once as an integer and once as a string keeps both values, since each kind
    // has its own map.
    bencode_tree_t both = parsed("d1:ai1e1:a1:xe");
    std::string s;
    EXPECT_TRUE(both.get_int64("a", v));
    EXPECT_EQ(1, v);
    EXPECT_TRUE(both.get_string("a", s));
    EXPECT_EQ("x", s);
    // A failed lookup leaves the output as it was, so a caller can set a default beforehand.
    std::int64_t untouched = 99;
    EXPECT_FALSE(both.get_int64("b", untouched));  // absent
    EXPECT_EQ(99, untouched);

    // "a-0" the key and "a" then index 0 meet at one path; the later wins.
    EXPECT_TRUE(parsed("d3:a-01:x1:al1:yee").get_string("a-0", s));
    EXPECT_EQ("y", s);

    // An empty key still joins with "-" below it.
    EXPECT_TRUE(parsed("d0:d1:ai3eee").get_int64("-a", v));
    EXPECT_EQ(3, v);
}

TEST(BencodeRead, FailureTable) {
    // Among these are a string longer than the input, an integer without its "e", a sign or space
    // that is not taken, a key without a value, and a dictionary key that is not a string.
    const char* bad[] = {"", "x", "3:ab", "i12", "i+1e", "i 1e", "d1:ae", "di1ei2ee", "12", "-1:a", "e"};
    for (const char* text : bad) {
        bencode_tree_t tree;
        EXPECT_FALSE(tree.parse(text, std::strlen(text))) << text;
    }
    bencode_tree_t null_input;
    EXPECT_FALSE(null_input.parse(nullptr, 5));
}

TEST(BencodeRead, LenientForms) {
    std::string s;
    std::int64_t v;
    // A value outside any list or dictionary has the empty path.
    EXPECT_TRUE(parsed("2:ab").get_string("", s));
    EXPECT_EQ("ab", s);
    // No digits before the colon means length 0, so the string is empty and "ab" is left over as
    // trailing data.
    EXPECT_TRUE(parsed(":ab").get_string("", s));
    EXPECT_EQ("", s);
    EXPECT_TRUE(parsed("d1:a1:x").get_string("a", s));  // no closing "e"
    EXPECT_EQ("x", s);
    // Missing digits count as 0, and a minus sign between digits still negates the whole number.
    // The last value is 2^64 + 1, of which the low 64 bits leave 1.
    const struct { const char* text; std::int64_t value; } integers[] = {
        {"ie", 0}, {"i-e", 0}, {"i-0e", 0}, {"i007e", 7}, {"i1-2e", -12},
        {"i9223372036854775807e", INT64_MAX}, {"i-9223372036854775808e", INT64_MIN},
        {"i18446744073709551617e", 1},  // wraps
    };
    for (const auto& c : integers) {
        ASSERT_TRUE(parsed(c.text).get_int64("", v)) << c.text;
        EXPECT_EQ(c.value, v) << c.text;
    }
    std::uint64_t u;
    int i;
    bencode_tree_t tree = parsed("i-1e");
    // The narrower and unsigned getters convert without a range check: -1 gives the largest
    // unsigned value, and 4294967298, which is 2^32 + 2, gives 2 as an int.
    EXPECT_TRUE(tree.get_uint64("", u));
    EXPECT_EQ(UINT64_MAX, u);
    EXPECT_TRUE(parsed("i4294967298e").get_int("", i));
    EXPECT_EQ(2, i);
    EXPECT_FALSE(tree.get_string("", s));  // an integer is never read as a string
}

// Neither dictionary is closed. The info value starts at 7, after "d" and "4:info", and with no
// "e" to end it the span and the hash run over the remaining 21 bytes.
TEST(BencodeRead, TruncatedInfoSpansToTheEndOfInput) {
    const std::string text = "d4:infod4:name1:x6:lengthi5e";
    bencode_tree_t tree = parsed(text);
    EXPECT_EQ(7u, tree.info_start());
    EXPECT_EQ(text.size() - 7, tree.info_length());
    std::string s;
    EXPECT_TRUE(tree.get_string("__InfoHashHex__", s));
    EXPECT_EQ(sha1_hex(text.substr(7)), s);
}

TEST(BencodeRead, OnlyTheTopLevelInfoSetsTheInfoHash) {
    // "x" sorts after "info" and hides another "info" inside it.
    const std::string text = "d4:infod4:name1:xe1:xd4:infod1:ai1eeee";
    bencode_tree_t tree = parsed(text);
    std::string s;
    EXPECT_TRUE(tree.get_string("__MetaData__", s));
    EXPECT_EQ("d4:name1:xe", s);
    EXPECT_EQ(7u, tree.info_start());
    EXPECT_EQ(11u, tree.info_length());
    std::int64_t v;
    // The inner "info" is still readable under its full path; it just does not touch the hash or
    // the span.
    EXPECT_TRUE(tree.get_int64("x-info-a", v));

    // Input keys cannot pose as the reserved entries, before or after "info".
    bencode_tree_t posing = parsed("d12:__InfoHash__1:x4:infod1:ai1ee12:__MetaData__1:ye");
    EXPECT_TRUE(posing.get_string("__MetaData__", s));
    EXPECT_EQ("d1:ai1ee", s);
    EXPECT_TRUE(posing.get_string("__InfoHash__", s));
    EXPECT_EQ(hex_decode(sha1_hex("d1:ai1ee")), s);
    // A reserved name is refused as an input key even when there is no info value to fill it.
    EXPECT_FALSE(parsed("d15:__InfoHashHex__1:xe").get_string("__InfoHashHex__", s));

    // No top-level dictionary, no info entries.
    bencode_tree_t inside_list = parsed("ld4:infod1:ai1eeee");
    EXPECT_FALSE(inside_list.get_string("__InfoHash__", s));
    EXPECT_EQ(0u, inside_list.info_length());
}

TEST(BencodeRead, InfoPathsComeOnlyFromTheInfoValue) {
    // Keys holding "-" outside the info dictionary would otherwise land on
    // its fields' paths, in either order, as strings or as integers.
    struct case_t {
        std::string text;
        std::string name;       // "info-name", "" when absent
        bool files_1_length;    // "info-files-1-length" present
    };
    // A top-level key such as "info-name" has the same text as the path of "name" inside info. In
    // the fifth case the real list has only index 0, and the outer key would add a second file of
    // length 9. The sixth tries the same with a list under "info-files". The seventh has a true
    // second file and must keep it.
    const std::vector<case_t> cases = {
        {"d4:infod6:lengthi1e4:name4:reale9:info-name4:fakee", "real", false},
        {"d9:info-name4:fake4:infod6:lengthi1e4:name4:realee", "real", false},
        {"d4:infod6:lengthi1ee9:info-name4:fakee", "", false},
        {"d9:info-namei5e4:infod4:name4:realee", "real", false},
        {"d4:infod5:filesld6:lengthi1eeee19:info-files-1-lengthi9ee", "", false},
        {"d4:infod5:filesld6:lengthi1eeee10:info-filesld0:i1eed6:lengthi9eeee", "", false},
        {"d4:infod5:filesld6:lengthi1eed6:lengthi2eeee4:name4:realee", "", true},
        // With two "info" values the hash covers the last: none of the
        // first one's leaves remain.
        {"d4:infod4:name4:fake5:filesld6:lengthi1eed6:lengthi2eeee4:infod6:lengthi3eee", "", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        bencode_tree_t tree = parsed(c.text);
        std::string name;
        std::int64_t v = 0;
        EXPECT_EQ(tree.get_string("info-name", name), !c.name.empty());
        EXPECT_EQ(name, c.name);
        // The name must not turn up as an integer either, which the fourth case tries with i5e.
        EXPECT_FALSE(tree.get_int64("info-name", v));
        EXPECT_EQ(tree.get_int64("info-files-1-length", v), c.files_1_length);
    }
    // The last info value's own leaves are there, with the hash over it.
    bencode_tree_t twice = parsed("d4:infod4:name4:fakee4:infod6:lengthi3eee");
    std::int64_t length = 0;
    std::string meta;
    EXPECT_TRUE(twice.get_int64("info-length", length));
    EXPECT_EQ(3, length);
    EXPECT_TRUE(twice.get_string("__MetaData__", meta));
    EXPECT_EQ("d6:lengthi3ee", meta);
    // Keys that only begin like "info" are ordinary top-level keys.
    EXPECT_TRUE(parsed("d5:infos1:xe").get_string("infos", meta));
}

TEST(BencodeRead, EndOffsetMarksTrailingData) {
    const std::string text = "d1:ai1eeXYZ";
    bencode_tree_t tree = parsed(text);
    // "d1:ai1ee" is 8 bytes long. Parsing succeeds with data left over, so a caller that wants the
    // whole input used must compare this offset with the size.
    EXPECT_EQ(8u, tree.end_offset());
    EXPECT_EQ("XYZ", text.substr(tree.end_offset()));
    EXPECT_EQ(4u, parsed("2:abXY").end_offset());
}

// The deepest allowed nesting parses and one level more is refused. The inputs with 100,000 levels
// must come back as a plain failure; a reader that recursed without a limit could run out of stack
// there.
TEST(BencodeRead, NestingIsBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    parsed(nested(bencode_max_depth), true);
    parsed(nested(bencode_max_depth + 1), false);
    parsed(std::string(100000, 'l'), false);
    std::string dicts;
    for (int i = 0; i < 100000; ++i) dicts += "d1:a";
    parsed(dicts, false);
}

// The length has to be compared with the bytes that remain. The fourth text uses the largest
// 64-bit number, which fits its type but would wrap when added to a position.
TEST(BencodeRead, StringLengthsThatOverflowOrRunPastTheEndFail) {
    const char* bad[] = {
        "4294967298:ab",                         // would wrap to 2 in 32 bits
        "18446744073709551618:ab",               // would wrap to 2 in 64 bits
        "99999999999999999999999999999999:x",
        "d1:a18446744073709551615:xe",
        "2:a",
    };
    for (const char* text : bad) parsed(text, false);
}

// Some 300 KB of input would otherwise store the 4096-byte key 100,000 times, about 400 MB of
// paths.
TEST(BencodeRead, HostilePathAmplificationIsRefused) {
    // A long key repeated as the path of every tiny leaf below it.
    const std::string key(4096, 'k');
    std::string text = "d" + std::to_string(key.size()) + ":" + key + "l";
    for (int i = 0; i < 100000; ++i) text += "i0e";
    text += "ee";
    bencode_tree_t tree;
    EXPECT_FALSE(tree.parse(text.data(), text.size()));
    // Fewer leaves than the input holds shows that the reader stopped on the way instead of
    // storing them all and failing afterwards.
    EXPECT_LT(tree.integers().size(), 100000u);
}

TEST(BencodeRead, TextPrefersTheUtf8Entry) {
    // The literal is split before the final "e", because the compiler would read it as another
    // digit of the \xff escape.
    bencode_tree_t tree = parsed("d4:name3:abc10:name.utf-83:\xc3\xa9x3:bad1:x9:bad.utf-81:\xff" "e");
    std::wstring w;
    EXPECT_TRUE(tree.get_text_w("name.utf-8", "name", w, 0));
    EXPECT_EQ(L"\u00e9x", w);
    EXPECT_TRUE(tree.get_text_w("bad.utf-8", "bad", w, 0));
    EXPECT_EQ(L"", w);  // invalid UTF-8: true, empty, no fallback
    EXPECT_TRUE(tree.get_text_w("none.utf-8", "name", w, 0));
    EXPECT_EQ(L"abc", w);
    w = L"keep";
    // With both entries absent the call fails and the old text stays, unlike the invalid UTF-8
    // above, which succeeds and empties it.
    EXPECT_FALSE(tree.get_text_w("none.utf-8", "none", w, 0));
    EXPECT_EQ(L"keep", w);
}

TEST(BencodeWrite, CanonicalFormsAndReDecode) {
    EXPECT_EQ("0:", bencode_string(""));
    // The length is passed explicitly, since a plain literal would end at the NUL byte. The
    // written prefix counts that byte too.
    EXPECT_EQ(std::string("3:a\0b", 5), bencode_string(std::string("a\0b", 3)));
    EXPECT_EQ("i0e", bencode_int(0));
    EXPECT_EQ("i-5e", bencode_int(-5));
    EXPECT_EQ("i-9223372036854775807e", bencode_int(-9223372036854775807LL));
    EXPECT_EQ("le", bencode_list({}));
    EXPECT_EQ("de", bencode_dict({}));

    // Bencode wants dictionary keys sorted as raw bytes. std::string compares its characters as
    // unsigned, so the map puts "\xff" last, after "a", "ab" and "b".
    const std::map<std::string, std::string> members = {
        {"b", bencode_int(2)},
        {"\xff", bencode_string("high")},
        {"ab", bencode_list({bencode_string("x"), bencode_int(7)})},
        {"a", bencode_dict({{"z", bencode_int(1)}})},
    };
    const std::string text = bencode_dict(members);
    EXPECT_EQ("d1:ad1:zi1ee2:abl1:xi7ee1:bi2e1:\xff" "4:highe", text);

    bencode_tree_t tree = parsed(text);
    EXPECT_EQ(text.size(), tree.end_offset());
    // Both maps are compared whole, so an extra entry would fail the test. There is no "info" key
    // here, and therefore no reserved entry.
    const std::map<std::string, std::int64_t> ints = {{"a-z", 1}, {"ab-1", 7}, {"b", 2}};
    const std::map<std::string, std::string> strs = {{"ab-0", "x"}, {"\xff", "high"}};
    EXPECT_EQ(ints, tree.integers());
    EXPECT_EQ(strs, tree.strings());
}

// --- real .torrent files made by mktorrent ---------------------------------

class MktorrentFixture : public ::testing::Test {
protected:
    // The seed fixes the content, so each run hashes the same bytes while files with different
    // seeds differ.
    void write_file(const fs::path& path, std::size_t size, unsigned seed) {
        fs::create_directories(path.parent_path());
        std::mt19937 gen(seed);
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        qv_test::write_bytes(path, data);
    }

    // A failing command is reported but the output is returned all the same, so the caller must
    // check what it uses.
    static std::string run(const std::string& command) {
        const qv_test::command_result_t r = qv_test::run_command(command);
        EXPECT_EQ(0, r.status) << command;
        return r.output;
    }

    // The info dictionary located without the reader: mktorrent writes its
    // keys sorted, so "info" is the last key of the top dictionary.
    std::string info_hash_by_sha1sum(const std::string& torrent) {
        // Adding 6 skips "4:info" and lands on the "d" of the value, and the length leaves out the
        // final "e" of the outer dictionary. This holds only while "info" is the last key; a
        // torrent with a "url-list" after it would give the wrong span.
        const std::size_t key = torrent.rfind("4:infod");
        EXPECT_NE(std::string::npos, key);
        const fs::path info = dir_ / "info.bin";
        qv_test::write_bytes(info, torrent.substr(key + 6, torrent.size() - 1 - (key + 6)));
        // sha1sum prints 40 hex digits and then the file name, which is cut off.
        return run("sha1sum " + qv_test::shell_quote(info)).substr(0, 40);
    }

    qv_test::TempDir temp_;
    // Initialised from temp_, so it has to stay declared after it.
    fs::path dir_ = temp_.path();
};

TEST_F(MktorrentFixture, SingleFileTorrent) {
    write_file(dir_ / "one.bin", 100000, 1);
    // Addresses joined by a comma share one tier and each further -a opens the next, so b is at
    // 0-1 and c at 1-0. The 15 is a power of two: pieces of 32768 bytes.
    run("cd " + qv_test::shell_quote(dir_) + " && mktorrent -a http://a/ann,http://b/ann -a http://c/ann -l 15 "
        "-c 'a comment' -o one.torrent one.bin >/dev/null");
    const std::string torrent = qv_test::read_bytes(dir_ / "one.torrent");
    ASSERT_FALSE(torrent.empty());
    bencode_tree_t tree = parsed(torrent);
    EXPECT_EQ(torrent.size(), tree.end_offset());

    std::string s;
    std::int64_t v;
    EXPECT_TRUE(tree.get_string("announce", s));
    EXPECT_EQ("http://a/ann", s);
    EXPECT_TRUE(tree.get_string("announce-list-0-1", s));
    EXPECT_EQ("http://b/ann", s);
    EXPECT_TRUE(tree.get_string("announce-list-1-0", s));
    EXPECT_EQ("http://c/ann", s);
    EXPECT_TRUE(tree.get_string("comment", s));
    EXPECT_EQ("a comment", s);
    EXPECT_TRUE(tree.get_int64("creation date", v));
    EXPECT_TRUE(tree.get_string("info-name", s));
    EXPECT_EQ("one.bin", s);
    EXPECT_TRUE(tree.get_int64("info-length", v));
    EXPECT_EQ(100000, v);
    EXPECT_TRUE(tree.get_int64("info-piece length", v));
    EXPECT_EQ(32768, v);

    // Piece hashes are the SHA-1 of the file's 32 KiB pieces.
    std::string pieces;
    ASSERT_TRUE(tree.get_string("info-pieces", pieces));
    // 100000 bytes fill three pieces of 32768 and leave 1696 for a fourth, each with a 20-byte
    // hash.
    ASSERT_EQ(4u * 20, pieces.size());
    const std::string data = qv_test::read_bytes(dir_ / "one.bin");
    // For the last piece substr stops at the end of the data, so the hash covers just the 1696
    // bytes left, without padding.
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(sha1_hex(data.substr(k * 32768, 32768)), [&] {
            std::string h;
            hex_encode(h, pieces.substr(k * 20, 20), false);
            return h;
        }()) << k;

    ASSERT_TRUE(tree.get_string("__InfoHashHex__", s));
    EXPECT_EQ(info_hash_by_sha1sum(torrent), s);

    // The writers rebuild the info dictionary byte for byte.
    std::string name;
    tree.get_string("info-name", name);
    const std::string rebuilt = bencode_dict({
        {"length", bencode_int(100000)},
        {"name", bencode_string(name)},
        {"piece length", bencode_int(32768)},
        {"pieces", bencode_string(pieces)},
    });
    // The raw bytes from the torrent must equal the rebuilt dictionary, so this checks the
    // writers' key order and number format against another program's output.
    tree.get_string("__MetaData__", s);
    EXPECT_EQ(s, rebuilt);
}

TEST_F(MktorrentFixture, MultiFileTorrent) {
    write_file(dir_ / "multi" / "a.txt", 6, 2);
    write_file(dir_ / "multi" / "sub" / "b.bin", 70000, 3);
    write_file(dir_ / "multi" / "sub" / "deeper" / "c.bin", 1, 4);
    run("cd " + qv_test::shell_quote(dir_) + " && mktorrent -a http://a/ann -l 15 -p -o multi.torrent multi >/dev/null");
    const std::string torrent = qv_test::read_bytes(dir_ / "multi.torrent");
    bencode_tree_t tree = parsed(torrent);

    std::map<std::string, std::int64_t> files;  // joined path -> length
    // The indexes run without gaps, so the first missing length ends the file list, and the first
    // missing path element ends a path.
    for (int i = 0;; ++i) {
        std::int64_t length;
        const std::string prefix = "info-files-" + std::to_string(i);
        if (!tree.get_int64(prefix + "-length", length)) break;
        std::string joined, piece;
        for (int j = 0; tree.get_string(prefix + "-path-" + std::to_string(j), piece); ++j)
            joined += (j ? "/" : "") + piece;
        files[joined] = length;
    }
    const std::map<std::string, std::int64_t> expected = {
        {"a.txt", 6}, {"sub/b.bin", 70000}, {"sub/deeper/c.bin", 1}};
    EXPECT_EQ(expected, files);

    std::string s;
    std::int64_t v;
    EXPECT_TRUE(tree.get_string("info-name", s));
    EXPECT_EQ("multi", s);
    EXPECT_TRUE(tree.get_int64("info-private", v));
    EXPECT_EQ(1, v);
    EXPECT_TRUE(tree.get_string("info-pieces", s));
    // Files are hashed as one stream, not one by one: 6 + 70000 + 1 bytes fill two pieces and
    // leave 4471 for the third.
    EXPECT_EQ(3u * 20, s.size());  // 70007 bytes in 32 KiB pieces

    std::string hash_hex, hash;
    ASSERT_TRUE(tree.get_string("__InfoHashHex__", hash_hex));
    EXPECT_EQ(info_hash_by_sha1sum(torrent), hash_hex);
    ASSERT_TRUE(tree.get_string("__InfoHash__", hash));
    EXPECT_EQ(hex_decode(hash_hex), hash);
    // The span given by info_start and info_length must cover the same bytes as the stored copy.
    EXPECT_EQ(torrent.substr(tree.info_start(), tree.info_length()), [&] {
        tree.get_string("__MetaData__", s);
        return s;
    }());
}

}  // namespace

namespace {

// An empty result means that the check found nothing wrong; otherwise the text names the mismatch
// and appears in the failed test.
std::string consistency_of(const std::string& input) {
    // Exactly sized storage, so ASan sees a read one byte past the input.
    const std::vector<char> exact(input.begin(), input.end());
    return qv_fuzz::bencode_inconsistency(exact.data(), exact.size());
}

// Inputs the fuzzer found faults with: the ones kept beside this test and any
// it has saved since (fuzz/crashes/fuzz_bencode) must read cleanly.
TEST(BencodeRead, FuzzRegressions) {
    // The folders are found from this source file's path as compiled in, so the test needs the
    // source tree at run time.
    const fs::path here = fs::path(__FILE__).parent_path();
    int count = 0;
    for (const fs::path& dir : {here / "fuzz_regressions/bencode", here / "../../../fuzz/crashes/fuzz_bencode"}) {
        // A folder that does not exist is passed over, as the one for newly saved inputs may be
        // absent.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ("", consistency_of(qv_test::read_bytes(entry.path()))) << entry.path();
            ++count;
        }
    }
    // Without this a wrong path would skip both folders and the test would pass having read
    // nothing.
    EXPECT_GT(count, 0);
}

// A download cut short anywhere (a torrent fetched in part, a peer's message
// cut off) reads cleanly; cut inside its last value it reads what came before.
TEST_F(MktorrentFixture, TorrentCutAtEveryLengthReadsCleanly) {
    write_file(dir_ / "multi" / "a.txt", 3, 5);
    write_file(dir_ / "multi" / "b" / "c.bin", 40000, 6);
    run("cd " + qv_test::shell_quote(dir_) + " && mktorrent -a http://a/ann -l 15 -o cut.torrent multi >/dev/null");
    const std::string torrent = qv_test::read_bytes(dir_ / "cut.torrent");
    ASSERT_GT(torrent.size(), 100u);
    std::string whole_name;
    ASSERT_TRUE(parsed(torrent).get_string("info-name", whole_name));
    // Runs from the empty input up to and including the whole torrent.
    for (std::size_t cut = 0; cut <= torrent.size(); ++cut) {
        const std::string part = torrent.substr(0, cut);
        ASSERT_EQ("", consistency_of(part)) << "cut at " << cut;
        bencode_tree_t tree;
        // The result is not checked, because many cuts are rightly refused. What counts is what
        // the tree holds afterwards.
        tree.parse(part.data(), part.size());
        std::string name;
        // A name cut short must not appear: "5:mul" asks for more bytes than remain and fails, so
        // the name is either absent or complete.
        if (tree.get_string("info-name", name)) {
            EXPECT_EQ(whole_name, name) << "cut at " << cut;
        }
    }
}

}  // namespace
