/*
 * Covers the text helpers: conversion between UTF-8, other code pages and wide strings, case
 * mapping, number formatting and parsing, splitting, joining, trimming and replacing. Much of it
 * pins what happens on bad input, where the helpers differ on purpose: strict decoding gives up on
 * the whole text, lenient decoding puts in a replacement character, and escaped decoding keeps the
 * bad byte so that it can be restored. The number readers fall back to a default in place of an
 * error.
 */
#include "core/common/string_utils.h"

#include <gtest/gtest.h>

namespace cc = Core_Common;

namespace {

// Two kinds of trouble are treated differently. Malformed UTF-8 empties the whole result, which
// then looks the same as empty input, while a well-formed character that XML does not allow
// becomes a single underscore. Tab, line feed and carriage return are allowed and stay.
TEST(Utf8ToWide, StrictDecodingAndXmlSafeReplacement) {
    struct Case {
        std::string bytes;
        std::wstring expected;
    };
    const Case cases[] = {
        {"\x41\x01\x42", L"A_B"},
        {"a\tb\nc\rd", L"a\tb\nc\rd"},
        {"\xC3\x28", L""},                       // lead byte without continuation
        {"\xED\xA0\x80", L""},                   // encoded surrogate
        {"\xC0\xAF", L""},                       // overlong
        {"\xF4\x90\x80\x80", L""},               // beyond U+10FFFF
        {"\xEF\xBF\xBE", L"_"},                  // U+FFFE is not an XML character
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9"},
        {"\x7F\xC2\x80", L"\x7F\u0080"},        // DEL and C1 controls stay
        {"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, cc::utf8_to_wide(c.bytes)) << c.bytes;
}

TEST(AnsiCodePage, IsLenientUtf8WithoutReplacement) {
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // B is one.
    EXPECT_EQ(std::wstring(L"A\x01" L"B"), cc::multibyte_to_wide("A\x01" "B"));
    // Only the stray lead byte is replaced. The "(" after it is no continuation byte and is read
    // again as a character of its own.
    EXPECT_EQ(std::wstring(L"x\uFFFD(y"), cc::multibyte_to_wide(std::string("x\xC3(y"), 0));
    EXPECT_EQ("", cc::wide_to_multibyte(std::wstring(), 0));
    EXPECT_EQ("\xC3\xA9", cc::wide_to_multibyte(L"\u00e9"));
    // The ANSI code page is UTF-8 here, so valid text passes both ways unchanged.
    EXPECT_EQ("caf\xC3\xA9", cc::ansi_to_utf8("caf\xC3\xA9"));
    EXPECT_EQ("caf\xC3\xA9", cc::utf8_to_ansi("caf\xC3\xA9"));
}

// The number passed along selects the encoding: 936 for GBK, 950 for Big5 and 20866 for KOI8-R.
TEST(OtherCodePages, GoThroughIconv) {
    // "中文" in GBK and in Big5; "Мир" in KOI8-R.
    EXPECT_EQ(L"\u4e2d\u6587", cc::multibyte_to_wide("\xD6\xD0\xCE\xC4", 936));
    EXPECT_EQ(L"\u4e2d\u6587", cc::multibyte_to_wide("\xA4\xA4\xA4\xE5", 950));
    EXPECT_EQ(L"\u041c\u0438\u0440", cc::multibyte_to_wide("\xED\xC9\xD2", 20866));
    EXPECT_EQ("\xD6\xD0\xCE\xC4", cc::wide_to_multibyte(L"\u4e2d\u6587", 936));
    // An invalid sequence is replaced, the rest survives.
    EXPECT_EQ(L"a\uFFFDb", cc::multibyte_to_wide("a\xFF" "b", 936));
}

TEST(Case, MapsInPlaceAndByCopy) {
    std::string s = "MiXeD";
    cc::to_lower(s);
    EXPECT_EQ("mixed", s);
    EXPECT_EQ(L"abc", cc::to_lower_copy(std::wstring(L"AbC")));
    EXPECT_EQ(L"ABC", cc::to_upper_copy(L"abc"));
    // Characters without case, such as the underscore, hyphen and digit, pass through.
    EXPECT_EQ("INFO_HASH-1", cc::to_upper_copy(std::string("info_hash-1")));
    s = "get";
    cc::to_upper(s);
    EXPECT_EQ("GET", s);
}

TEST(Numbers, ToTextNeverWritesCharacters) {
    // An unsigned char is a character type, and writing it to a stream would give "A"; here it has
    // to be formatted as the number 65.
    EXPECT_EQ("65", cc::to_string(static_cast<unsigned char>('A')));
    EXPECT_EQ(L"255", cc::to_wstring(static_cast<unsigned char>(255)));
    EXPECT_EQ("-9223372036854775808", cc::to_string(static_cast<long long>(INT64_MIN)));
    EXPECT_EQ(L"18446744073709551615", cc::to_wstring(UINT64_MAX));
    int out = 42;
    // The whole text must be a number. On failure the output keeps its old value, so a caller can
    // set a default first.
    EXPECT_FALSE(cc::try_parse_int("12x", out));
    EXPECT_EQ(42, out);
    EXPECT_TRUE(cc::try_parse_int("-17", out));
    EXPECT_EQ(-17, out);
}

TEST(Split, DropsEmptyPiecesButTheLast) {
    struct Case {
        std::string text;
        std::vector<std::string> split, keep_empty;
    };
    // Two empty pieces of ",," are dropped and the last one is kept, so split yields one empty
    // string. Likewise "a,b," ends in an empty piece under both functions, and even empty text
    // gives one piece.
    const Case cases[] = {
        {"a,,b", {"a", "b"}, {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}, {"a", "b", ""}},
        {"", {""}, {""}},
        {",,", {""}, {"", "", ""}},
    };
    for (const Case& c : cases) {
        // Old content must be gone afterwards: the functions replace the vector and do not append.
        std::vector<std::string> out{"stale"};
        cc::split(c.text, ",", out);
        EXPECT_EQ(c.split, out) << c.text;
        cc::split_keep_empty(c.text, ",", out);
        EXPECT_EQ(c.keep_empty, out) << c.text;
    }
    std::vector<std::wstring> wide;
    cc::split(std::wstring(L"x;y"), std::wstring(L";"), wide);
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"y"}), wide);
}

TEST(JoinTrimReplace, Basics) {
    EXPECT_EQ(L"one", cc::join(std::vector<std::wstring>{L"one"}, L", "));
    EXPECT_EQ("a-b-c", cc::join(std::vector<std::string>{"a", "b", "c"}, "-"));
    EXPECT_EQ("", cc::join(std::vector<std::string>{}, "-"));
    std::string blanks = "   ";
    cc::trim(blanks, " ");
    EXPECT_EQ("", blanks);
    std::wstring padded = L" \tx y\t ";
    // The second argument is a set of characters, not a sequence; the tab between x and y is
    // inside the text and stays.
    cc::trim(padded, L" \t");
    EXPECT_EQ(L"x y", padded);
    // Inserted text is not searched again, otherwise replacing "a" by "aa" would never end.
    EXPECT_EQ("aaaa", cc::replace_all_copy(std::string("aa"), "a", "aa"));
    // An empty pattern matches nothing and leaves the text alone.
    EXPECT_EQ("abc", cc::replace_all_copy(std::string("abc"), "", "x"));
    EXPECT_EQ(L"v=1", cc::replace_all_copy(std::wstring(L"v=${N}"), L"${N}", L"1"));
}

TEST(ParseKeyValues, StoresGoodPairsAndReportsBadItems) {
    std::map<std::string, std::string> out;
    // The arguments after the map are the item separator, the key separator and the characters
    // trimmed from keys and values.
    EXPECT_TRUE(cc::parse_key_values("a=1; b = 2", out, ";", "=", " "));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}), out);
    // The item without "=" makes the result false, yet a=1 is stored. The pair b=2 from the
    // previous call is gone, so the map is rebuilt each time.
    EXPECT_FALSE(cc::parse_key_values("a=1;b", out, ";", "=", " "));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), out);
    // The trailing separator leaves an empty last item, which counts as bad.
    EXPECT_FALSE(cc::parse_key_values("a=1;", out, ";", "=", " "));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), out);
}

TEST(NumbersInText, FirstRunConvertsOrGivesTheDefault) {
    EXPECT_EQ(1024, cc::extract_int("size: 1024 bytes", 7));
    EXPECT_EQ(-3, cc::extract_int("v-3", 7));
    EXPECT_EQ(7, cc::extract_int("abc", 7));
    // The dot belongs to the run, so the run is "12.5". That is no integer, and the default is
    // returned, not 12.
    EXPECT_EQ(7, cc::extract_int("x12.5y", 7));
    // The run is a lone minus sign without digits.
    EXPECT_EQ(7, cc::extract_int("a-b", 7));
    EXPECT_EQ(0, cc::extract_number_w(L"none"));
    EXPECT_EQ(80, cc::extract_number_w(L"port 80"));
    EXPECT_EQ(-12, cc::parse_leading_number_w(L"-12 degrees"));
    EXPECT_EQ(5000000000LL, cc::extract_number_i64("size=5000000000;"));
    EXPECT_EQ(0, cc::extract_number_i64("12.5"));
    EXPECT_EQ(8080, cc::extract_number_u16("8080", 0));
    // One more than 16 bits can hold, so the default replaces a value that would wrap to 0.
    EXPECT_EQ(9, cc::extract_number_u16("65536", 9));
    EXPECT_EQ(9, cc::extract_number_u16("", 9));
    EXPECT_EQ(443, cc::extract_number_u16_w(L"443"));
    EXPECT_EQ(0, cc::extract_number_u16_w(L"99999"));
}

// Every reader on the same texts: one run is taken (a "-" only at its
// start), and a run the reader's type cannot hold gives its default.
TEST(NumbersInText, EveryReaderOnOneTable) {
    // Expected result of each reader for one text. The readers without a default argument give 0
    // where the others give theirs.
    struct Case {
        const char* text;
        int int_7;  // extract_int with the default -7
        int wide_unsigned;
        int wide_int;
        std::int64_t i64;
        std::uint16_t u16_9;  // extract_number_u16 with the default 9
        std::uint16_t u16_wide;
    };
    // A minus sign inside a run ends it, so "7-8" reads as 7. In "--5" the first run is a lone
    // minus; it fails, and the 5 behind it is not tried. 99999999999 is too large for 32 bits but
    // fits the 64-bit reader.
    const Case cases[] = {
        {"size: 1024 bytes", 1024, 1024, 1024, 1024, 1024, 1024},
        {"v-3", -3, -3, -3, -3, 9, 0},  // no negative port
        {"-0", 0, 0, 0, 0, 0, 0},
        {"7-8", 7, 7, 7, 7, 7, 7},
        {"port 65535", 65535, 65535, 65535, 65535, 65535, 65535},
        {"65536", 65536, 65536, 65536, 65536, 9, 0},
        {"99999999999", -7, 0, 0, 99999999999LL, 9, 0},
        {"abc", -7, 0, 0, 0, 9, 0},
        {"", -7, 0, 0, 0, 9, 0},
        {"x12.5y", -7, 0, 0, 0, 9, 0},
        {"1.", -7, 0, 0, 0, 9, 0},
        {"-", -7, 0, 0, 0, 9, 0},
        {".", -7, 0, 0, 0, 9, 0},
        {"--5", -7, 0, 0, 0, 9, 0},
    };
    for (const Case& c : cases) {
        const std::string narrow = c.text;
        // Copying byte by byte is a correct widening only because every text in the table is
        // ASCII.
        const std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_EQ(c.int_7, cc::extract_int(narrow, -7)) << c.text;
        EXPECT_EQ(c.wide_unsigned, cc::extract_number_w(wide)) << c.text;
        EXPECT_EQ(c.wide_int, cc::parse_leading_number_w(wide)) << c.text;
        EXPECT_EQ(c.i64, cc::extract_number_i64(narrow)) << c.text;
        EXPECT_EQ(c.u16_9, cc::extract_number_u16(narrow, 9)) << c.text;
        EXPECT_EQ(c.u16_wide, cc::extract_number_u16_w(wide)) << c.text;
    }
}

}  // namespace

namespace {

TEST(EscapedUtf8, InvalidBytesRoundTrip) {
    // Split for the same reason as above: the c and a of "caf" are hex digits and would be drawn
    // into \xFF.
    const std::string bytes = "ok\xFF" "caf\xC3\xA9\xC3(";
    const std::wstring wide = Core_Common::utf8_to_wide_escaped(bytes);
    // Each undecodable byte becomes 0xDC00 plus its value, so 0xFF turns into U+DCFF and the stray
    // 0xC3 into U+DCC3, while the valid pair C3 A9 decodes to one letter. Valid UTF-8 never yields
    // such lone surrogates, so the way back can tell them apart.
    EXPECT_EQ(std::wstring(L"ok\xDCFF" L"caf\u00e9\xDCC3("), wide);
    EXPECT_EQ(bytes, Core_Common::wide_escaped_to_utf8(wide));
}

}  // namespace
