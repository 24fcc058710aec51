/*
 * Checks the splitting of addresses into parts, their composition back, the escaping functions,
 * query maps and relative references, in narrow and wide forms. Most tests compare exact output
 * for a literal input, and several feed a result back in to show that a second pass changes
 * nothing or that two conversions undo each other. The parse and compose rules come first because
 * the later wire and display forms show the same ones: default ports disappear, and text without a
 * scheme passes through unescaped. The last test runs stored fuzz inputs through the properties
 * shared with the fuzz target.
 */
#include "core/common/url_value.h"

#include "core/common/string_utils.h"
#include "fuzz/url_properties.h"
#include "tests/support/file_contents.h"
#include "tests/support/fuzz_inputs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Core_Common;

namespace {

struct ParseCase {
    std::string text;
    std::string scheme, separator, user, password, host;
    unsigned port;
    std::string path, query, fragment;
    std::string composed;
};

// The first '@' ends the credentials and the first ':' in them ends the user, so "a@b@h" gives the
// host "b@h" and "u:p:q" the password "p:q". A port that is not a plain number stays in the host;
// 70000 is out of range and becomes 0, which is not written. A password without a user is dropped
// on composing. With the scheme file, '#' and '?' are ordinary path characters and blanks stay
// unescaped.
const std::vector<ParseCase> parse_cases = {
    {"HTTP://Example:8080/a/b?x=1#f", "HTTP", "//", "", "", "Example", 8080, "/a/b", "x=1", "#f",
     "HTTP://Example:8080/a/b?x=1#f"},
    {"http://h/", "http", "//", "", "", "h", 80, "/", "", "", "http://h/"},
    {"https://h:443", "https", "//", "", "", "h", 443, "", "", "", "https://h"},
    {"ftp://h:21/x", "ftp", "//", "", "", "h", 21, "/x", "", "", "ftp://h/x"},
    {"http://u:p:q@h/x", "http", "//", "u", "p:q", "h", 80, "/x", "", "", "http://u:p:q@h/x"},
    {"http://a@b@h/", "http", "//", "a", "", "b@h", 80, "/", "", "", "http://a@b@h/"},
    {"http://:pw@h/", "http", "//", "", "pw", "h", 80, "/", "", "", "http://h/"},
    {"http://h:/x", "http", "//", "", "", "h:", 80, "/x", "", "", "http://h:/x"},
    {"http://h:8x/", "http", "//", "", "", "h:8x", 80, "/", "", "", "http://h:8x/"},
    {"http://h:70000/", "http", "//", "", "", "h", 0, "/", "", "", "http://h/"},
    {"http://h:65535/", "http", "//", "", "", "h", 65535, "/", "", "", "http://h:65535/"},
    {"http://[::1]:81/", "http", "//", "", "", "[::1]:81", 80, "/", "", "", "http://[::1]:81/"},
    {"host:8080/x", "host", "", "", "", "8080", 0, "/x", "", "", "host:8080/x"},
    {"//h/p", "", "//", "", "", "h", 0, "/p", "", "", "h/p"},
    {"C:\\dir\\f", "C", "", "", "", "", 0, "\\dir\\f", "", "", "C:\\dir\\f"},
    {"file:///C:/a b#1?2", "file", "//", "", "", "", 0, "/C:/a b#1?2", "", "", "file:///C:/a b#1?2"},
    {"FILE://srv/share", "FILE", "//", "", "", "srv", 0, "/share", "", "", "FILE://srv/share"},
    {"file:name", "file", "", "", "", "name", 0, "", "", "", "file:name"},
    {"http://h/p#a?b", "http", "//", "", "", "h", 80, "/p", "", "#a?b", "http://h/p#a?b"},
    {"http://h/p?a#b?c", "http", "//", "", "", "h", 80, "/p", "a", "#b?c", "http://h/p?a#b?c"},
    {"http://h?q a", "http", "//", "", "", "h", 80, "", "q a", "", "http://h?q%20a"},
    {"a?b:c", "", "", "", "", "a", 0, "", "b:c", "", "a?b:c"},
    {"", "", "", "", "", "", 0, "", "", "", ""},
};

}  // namespace

TEST(UrlValue, ParseAndComposeTable) {
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.text);
        UrlValue u;
        // Old values must not survive a parse. The row with the empty text shows it for every
        // part, down to the separator, which a new record presets to "//".
        u.host = "stale";
        u.query = "stale";
        parse_url(c.text, u);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.separator, c.separator);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.query, c.query);
        EXPECT_EQ(u.fragment, c.fragment);
        // Composing replaces what the output string held; it does not append.
        std::string out = "junk";
        compose_url(u, out);
        EXPECT_EQ(out, c.composed);

        // The wide pair follows the same rules.
        const std::wstring wide(c.text.begin(), c.text.end());
        UrlValueW w;
        parse_url_w(wide, w);
        // Widening byte by byte gives the right text here because the table holds only ASCII.
        EXPECT_EQ(w.host, std::wstring(c.host.begin(), c.host.end()));
        EXPECT_EQ(w.port, c.port);
        EXPECT_EQ(w.path, std::wstring(c.path.begin(), c.path.end()));
        EXPECT_EQ(w.fragment, std::wstring(c.fragment.begin(), c.fragment.end()));
        std::wstring wout;
        compose_url_w(w, wout);
        EXPECT_EQ(wout, std::wstring(c.composed.begin(), c.composed.end()));
    }
}

TEST(UrlValue, DefaultRecordAndComposeRules) {
    UrlValue u;
    EXPECT_EQ(u.separator, "//");
    EXPECT_EQ(u.port, 0);

    std::string out;
    u.host = "h";
    // A leading dot before a slash or backslash is dropped, and a path that starts with neither
    // gets a slash, so "./x" and "x" compose alike.
    u.path = "./x";
    compose_url(u, out);
    EXPECT_EQ(out, "h/x");  // no scheme: the separator is not written either
    u.path = "x";
    compose_url(u, out);
    EXPECT_EQ(out, "h/x");
    // The backslash after the dropped dot is kept and serves as the path's start, so no slash is
    // added after the port.
    u.path = ".\\x";
    u.scheme = "http";
    u.port = 8080;
    u.query = "a b";
    u.fragment = "#c d";
    compose_url(u, out);
    EXPECT_EQ(out, "http://h:8080\\x?a%20b#c%20d");

    UrlValueW w;
    // The scheme is compared without regard to case when the default port is looked up: 80 is left
    // out for "Http", while the scheme itself is written as stored.
    w.scheme = L"Http";
    w.host = L"h";
    w.port = 80;
    w.user = L"u";
    std::wstring wout;
    compose_url_w(w, wout);
    EXPECT_EQ(wout, L"Http://u@h");
}

TEST(UrlValue, SchemeFunctions) {
    EXPECT_EQ(find_scheme_end(std::string("HTTP://h")), 4u);
    // A '?' before the first ':' means that the colon belongs to the query, so there is no scheme.
    EXPECT_EQ(find_scheme_end(std::string("a?b:c")), std::string::npos);
    EXPECT_EQ(find_scheme_end(std::wstring(L"x:y")), 1u);
    EXPECT_EQ(find_scheme_end(std::wstring(L"none")), std::wstring::npos);
    EXPECT_EQ(url_scheme_raw("HTTP://h"), "HTTP");
    EXPECT_EQ(url_scheme("HTTP://h"), "http");
    EXPECT_EQ(url_scheme("plain"), "");
    EXPECT_EQ(url_scheme_raw_w(L"FtP://h"), L"FtP");
    EXPECT_EQ(url_scheme_w(L"FtP://h"), L"ftp");
}

TEST(UrlValue, DecodeTable) {
    struct Case {
        std::string text;
        bool plus;
        std::string decoded;
    };
    // After a bad escape, decoding goes on at the very next character. In "%%41" the first '%' is
    // copied and "%41" then gives 'A'; in "%+41" the '%' is copied, the plus becomes a blank and
    // "41" is plain text.
    const std::vector<Case> cases = {
        {"a%20b", false, "a b"},
        {"%c3%A9", false, "\xC3\xA9"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%00", false, std::string(1, '\0')},  // a well-formed escape of NUL stays one
        // Malformed escapes are copied as they stand, never turned into
        // NUL or control bytes.
        {"a%2", false, "a%2"},
        {"%4", false, "%4"},
        {"%", false, "%"},
        {"%zz", false, "%zz"},
        {"%z1", false, "%z1"},
        {"%1z", false, "%1z"},
        {"%%41", false, "%A"},
        {"%+41", true, "% 41"},
        {"name%zz.txt", false, "name%zz.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url_decode(c.text, c.plus), c.decoded);
    }
}

TEST(UrlValue, DecodeToAnsiAndWideWithFallbacks) {
    // The narrow form returns the decoded bytes, while the wide form below also has to read them
    // as UTF-8.
    EXPECT_EQ(url_decode_ansi("caf%C3%A9"), "caf\xC3\xA9");
    EXPECT_EQ(url_decode_w("caf%C3%A9"), L"caf\u00E9");
    EXPECT_EQ(url_decode_w("%E2%82%AC"), L"\u20AC");
    // Decoded bytes that are not UTF-8: the wide form falls back to the
    // undecoded text.
    EXPECT_EQ(url_decode_w("%FF%FE"), L"%FF%FE");
    // Decoded text is strict UTF-8, whose characters XML forbids come out as
    // '_'; the fallback is the undecoded input as it came, so a NUL there was
    // in the input and no escape ever turns into one.
    EXPECT_EQ(url_decode_w("a%00b%01"), L"a_b_");
    EXPECT_EQ(url_decode_w(std::string("a\0b", 3)), L"a_b");
    // The fallback covers the whole text: one bad byte from %FF leaves the valid %00 undecoded
    // too.
    EXPECT_EQ(url_decode_w("%00%FF"), L"%00%FF");
    // The length 5 counts the raw NUL. Here the fallback hands it back, whereas in the line with
    // "a\0b" decoding succeeds and the NUL becomes '_'.
    EXPECT_EQ(url_decode_w(std::string("a\0%FF", 5)), std::wstring(L"a\0%FF", 5));
    EXPECT_EQ(url_decode_w(""), L"");
    EXPECT_EQ(url_decode_ansi(""), "");
}

TEST(UrlValue, EncodersTable) {
    EXPECT_EQ(url_encode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(url_encode("!'*"), "%21%27%2A");
    // The host encoder leaves the apostrophe alone, but the path segment encoder turns it into
    // %27. The other way round, ':' and '@' pass in a segment and are escaped in a host, where
    // they would read as a port or credentials.
    EXPECT_EQ(url_encode_host("a'b!$&()*+,;=~"), "a'b!$&()*+,;=~");
    EXPECT_EQ(url_encode_host("h:1@x/"), "h%3A1%40x%2F");
    EXPECT_EQ(url_encode_path_segment("a'b"), "a%27b");
    EXPECT_EQ(url_encode_path_segment("!$&()*+,;=:@"), "!$&()*+,;=:@");
    EXPECT_EQ(url_encode_path_segment("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
    // Escaping works byte by byte, so input that is not UTF-8 is encoded without loss.
    EXPECT_EQ(url_encode_path_segment(std::string("\x7F\x80\xFF", 3)), "%7F%80%FF");
    // Only the delimiters are escaped; the blank and the '%' pass unchanged.
    EXPECT_EQ(url_escape_delimiters("a#b/c:d?e@f g%"), "a%23b%2Fc%3Ad%3Fe%40f g%");
    EXPECT_EQ(url_escape_delimiters_w(L"\u00E9/"), "\xC3\xA9%2F");
}

TEST(UrlValue, ParseQueryTable) {
    std::map<std::string, std::string> q{{"stale", "x"}};
    // The map is emptied first. Empty items and items without a name are skipped, and a name
    // without '=' gets an empty value.
    parse_query(q, "&&=x&a");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", ""}}));

    // The plain name holds the latest value. Once a name repeats, its values are also listed under
    // indexes from 0, the first one included.
    parse_query(q, "a=1&a=2");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "2"}, {"a[0]", "1"}, {"a[1]", "2"}}));

    parse_query(q, "a=1&a=2&a=3&b=x=y");
    EXPECT_EQ(q, (std::map<std::string, std::string>{
                     {"a", "3"}, {"a[0]", "1"}, {"a[1]", "2"}, {"a[2]", "3"}, {"b", "x=y"}}));

    // An indexed name given in the query itself is not overwritten: the first value 1 would belong
    // in a[0], which already holds z, so only 2 gets an index of its own.
    parse_query(q, "a[0]=z&a=1&a=2");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "2"}, {"a[0]", "z"}, {"a[1]", "2"}}));

    // Repeats take the next free index. 1 and 2 fill 0 and 1; 3 finds 2 taken by x and goes to 3;
    // 4 goes to 4; 5 finds 5 taken by y and goes to 6.
    parse_query(q, "a=1&a=2&a[2]=x&a=3&a[5]=y&a=4&a=5");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "5"},
                                                     {"a[0]", "1"},
                                                     {"a[1]", "2"},
                                                     {"a[2]", "x"},
                                                     {"a[3]", "3"},
                                                     {"a[4]", "4"},
                                                     {"a[5]", "y"},
                                                     {"a[6]", "5"}}));

    // Many repeats of one name (a hostile query) stay cheap.
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "a=" + std::to_string(i) + "&";
    parse_query(q, many);
    // 20000 indexed entries and the plain name; the '&' at the end adds nothing.
    EXPECT_EQ(q.size(), 20001u);
    EXPECT_EQ(q["a[19999]"], "19999");
    EXPECT_EQ(q["a"], "19999");

    parse_query(q, "n%20m=v+w%21&e=");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"n m", "v w!"}, {"e", ""}}));

    std::map<std::wstring, std::wstring> w;
    parse_query_w(w, "k=caf%C3%A9&k=2");
    EXPECT_EQ(w, (std::map<std::wstring, std::wstring>{
                     {L"k", L"2"}, {L"k[0]", L"caf\u00E9"}, {L"k[1]", L"2"}}));
}

TEST(UrlValue, BuildQuery) {
    std::string out = "junk";
    build_query({}, out);
    EXPECT_EQ(out, "");
    // The map orders the items by name, so a comes before b. The list form keeps the given order
    // and repeated names.
    build_query({{"b", "2"}, {"a", "x y&z"}}, out);
    EXPECT_EQ(out, "a=x%20y%26z&b=2");
    build_query_list({{"b", "2"}, {"a", "1"}, {"b", "3"}}, out);
    EXPECT_EQ(out, "b=2&a=1&b=3");

    // What is built parses back to the same pairs.
    std::map<std::string, std::string> parsed;
    // These names and values hold the query's own separators and a plus; unless they were escaped,
    // parsing would split them or turn the plus into a blank.
    const std::map<std::string, std::string> items{{"k=1", "v&2"}, {"plus+", "a b"}};
    build_query(items, out);
    parse_query(parsed, out);
    EXPECT_EQ(parsed, items);
}

TEST(UrlValue, ResolveUrl) {
    const std::string base = "http://h/a/b.html?q#f";
    // The reference replaces everything after the last slash of the base path, and the base's
    // query and fragment are dropped.
    EXPECT_EQ(resolve_url(base, "sub/c.html?x"), "http://h/a/sub/c.html?x");
    EXPECT_EQ(resolve_url(base, "/r"), "http://h/r");
    // A leading backslash replaces the whole path, just as a slash does.
    EXPECT_EQ(resolve_url(base, "\\r#g"), "http://h\\r#g");
    // A reference of only a query also loses the file name: b.html is gone and the folder /a/
    // remains.
    EXPECT_EQ(resolve_url(base, "?x=1"), "http://h/a/?x=1");
    // "/a/" with "../up/./x" shrinks to "/up/x". Dots are resolved in the path alone, and the '?'
    // after '#' stays in the fragment.
    EXPECT_EQ(resolve_url(base, "../up/./x#frag?y"), "http://h/up/x#frag?y");
    EXPECT_EQ(resolve_url("http://h:81", "x"), "http://h:81/x");
}

TEST(UrlValue, WireForm) {
    std::string out;
    url_escape(out, std::string("http://h/dir name/\xC3\xA9.txt"));
    EXPECT_EQ(out, "http://h/dir%20name/%C3%A9.txt");
    std::string again;
    url_escape(again, out);
    EXPECT_EQ(again, out);

    // Without a scheme the text is not taken for an address, so even the blank stays.
    url_escape(out, std::string("abc def"));
    EXPECT_EQ(out, "abc def");

    // The path is split at slashes before its escapes are decoded. So %7e becomes a plain '~', %2f
    // stays an escaped slash inside its segment, and the stray '%' of "%zz" becomes %25, which a
    // second pass leaves as it is.
    url_escape(out, std::string("http://h/%7e%2fx/a%zz"));
    EXPECT_EQ(out, "http://h/~%2Fx/a%25zz");
    url_escape(again, out);
    EXPECT_EQ(again, out);

    // User, password, query and fragment are left alone, apart from blanks.
    url_escape(out, std::string("http://u s:p@H%C3%A9st:81/a'b\\c?q=a b&r=%zz#x y"));
    EXPECT_EQ(out, "http://u s:p@H%C3%A9st:81/a%27b\\c?q=a%20b&r=%zz#x%20y");

    url_escape(out, std::wstring(L"http://h\u00E9/\u20AC x?q=\u00E9"));
    EXPECT_EQ(out, "http://h%C3%A9/%E2%82%AC%20x?q=\xC3\xA9");
    EXPECT_EQ(url_escape_w(L"ftp://h:21/a b"), "ftp://h/a%20b");
    EXPECT_EQ(url_from_wide(L"ftp://h:21/a b"), "ftp://h/a%20b");
    EXPECT_EQ(url_wide_to_narrow(L"plain \u00E9"), "plain \xC3\xA9");
}

TEST(UrlValue, WireFormSettlesWhateverBytesTheSchemeHolds) {
    // The scheme is written as stored, so bytes outside ASCII in it (valid
    // UTF-8 or not) must neither change nor move the other parts on a
    // second pass, in either the narrow or the wide form.
    struct Case {
        std::string text;
        std::string wire;
    };
    // The scheme's bytes come out unchanged, while a bad byte in host or path becomes U+FFFD,
    // written %EF%BF%BD. In the fourth row the letter U+0130 must not fold to an 'i': the scheme
    // would then count as file, whose path takes '?' and '#' as ordinary characters.
    const std::vector<Case> cases = {
        {"\xC3\xA9://h/a b", "\xC3\xA9://h/a%20b"},
        {"\xFF://h\xFF/\xFF", "\xFF://h%EF%BF%BD/%EF%BF%BD"},
        {"\x80:x.%x", "\x80:x.%25x"},
        {"F\xC4\xB0LE://h/a?b#c", "F\xC4\xB0LE://h/a?b#c"},
        {"\xC3\xA9\x80@h://", "\xC3\xA9\x80@h://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string once, twice;
        url_escape(once, c.text);
        EXPECT_EQ(once, c.wire);
        url_escape(twice, once);
        EXPECT_EQ(twice, once);
        // The wide input holds decoded text: a bad byte is U+FFFD already.
        url_escape(once, multibyte_to_wide(c.text, 0));
        url_escape(twice, utf8_to_wide(once));
        EXPECT_EQ(twice, once);
        url_escape(twice, once);
        EXPECT_EQ(twice, once);
    }
}

TEST(UrlValue, DisplayForm) {
    // An escaped '#' stays escaped in an http path, since shown plainly it would start a fragment.
    // A file path has no fragment, so the next line decodes it.
    EXPECT_EQ(url_unescape("http://h/a%23b/c%20d"), "http://h/a%23b/c d");
    EXPECT_EQ(url_unescape("file:///x%23y"), "file:///x#y");
    EXPECT_EQ(url_unescape("http://h%C3%A9/%C3%A9?q=%20#%20"), "http://h\xC3\xA9/\xC3\xA9?q=%20#%20");
    EXPECT_EQ(url_unescape("no scheme %20"), "no scheme %20");

    EXPECT_EQ(url_unescape_w("http://h/a%23b/c%20d"), L"http://h/a%23b/c d");
    EXPECT_EQ(url_unescape_w("file:///x%23y"), L"file:///x#y");
    // Each path segment is decoded by itself: the one that is not UTF-8 keeps its escape while its
    // neighbour is shown decoded.
    EXPECT_EQ(url_unescape_w("http://h/%E2%82%AC/%FF"), L"http://h/\u20AC/%FF");
    EXPECT_EQ(url_unescape_w("plain \xC3\xA9"), L"plain \u00E9");
    EXPECT_EQ(url_to_wide("http://h/a%20b"), L"http://h/a b");
    // A malformed escape stays visible rather than becoming a control byte.
    EXPECT_EQ(url_to_wide("http://h/a%zzb%4"), L"http://h/a%zzb%4");

    // Display form and wire form convert into each other.
    const std::string wire = "http://h/dir%20name/%E2%82%AC%23.txt";
    // %23 makes the trip because it stays escaped in the display form; the blank and the euro sign
    // are decoded and then escaped again.
    EXPECT_EQ(url_from_wide(url_to_wide(wire)), wire);
}

// Every seed and every input the fuzzer found trouble with keeps the
// properties the fuzz target checks.
TEST(UrlValue, FuzzInputsKeepTheirProperties) {
    const auto inputs = qv_test::fuzz_inputs("fuzz_url", "url");
    for (const auto& input : inputs) {
        EXPECT_TRUE(qv_fuzz::url_properties_hold(qv_test::read_bytes(input))) << input;
    }
    // An empty list would let the loop above pass without checking anything.
    EXPECT_GE(inputs.size(), 2u);
}
