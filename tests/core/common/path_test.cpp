/*
 * Path handling is pinned down here mostly through tables of input and expected text. Both slash
 * and backslash count as separators, there are no drive letters, and many functions keep the
 * separators they were given while the native form turns them into slashes. The tests go from
 * joining and splitting to normalizing, the check for paths that climb out with "..", and
 * conversion between wide text and the raw bytes of system names.
 */
#include "core/common/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Core_Common;

namespace {

struct join_case {
    const wchar_t* base;
    const wchar_t* name;
    // The exact text kept in the path, before any conversion to the native form.
    const wchar_t* stored;
};

TEST(Path, JoinRule) {
    // One separator ends up between the parts: leading ones on the name are dropped, and one
    // already ending the base is kept as it is, even a backslash. Backslashes inside the name
    // become slashes, and an empty side adds no separator.
    const join_case cases[] = {
        {L"/dl", L"x\\y.txt", L"/dl/x/y.txt"},
        {L"/dl/", L"\\x", L"/dl/x"},
        {L"/dl\\", L"//x", L"/dl\\x"},
        {L"", L"a", L"a"},
        {L"/dl", L"", L"/dl"},
        {L"/dl/", L"/", L"/dl/"},
        {L"/dl", L"/x", L"/dl/x"},
        {L"a:", L"b", L"a:/b"},  // no drives: a colon is an ordinary character
        {L"/", L"a", L"/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.stored, path_join(to_path(c.base), to_path(c.name)).text()) << c.base << " + " << c.name;
        // The appending form and the C-string form must give the same text as the plain join for
        // each row.
        path_t p = to_path(c.base);
        EXPECT_EQ(c.stored, path_append(p, c.name).text());
        EXPECT_EQ(c.stored, path_join_cstr(to_path(c.base), c.name).text());
    }
}

TEST(Path, NativeAndLongForms) {
    EXPECT_EQ(L"/a/b/c", path_native_string(to_path(L"\\a/b\\c")));
    // No prefix at any length: the long form is the native form.
    const std::wstring long_text = L"/" + std::wstring(400, L'x') + L"\\y";
    // The backslash near the end shows that separators are converted in the long form as well.
    EXPECT_EQ(L"/" + std::wstring(400, L'x') + L"/y", path_long_string(to_path(long_text)));
    EXPECT_EQ(L"", path_native_string(path_t()));
}

struct name_case {
    const wchar_t* path;
    const wchar_t* file_name;
    const wchar_t* stem;
    const wchar_t* extension;
};

TEST(Path, FileNameStemAndExtension) {
    // The name is empty after a trailing separator and when the last element is "." or "..". The
    // extension starts at the last dot and includes it, so ".hidden" is all extension with an
    // empty stem, and "a." has the extension ".".
    const name_case cases[] = {
        {L"/", L"", L"", L""},
        {L"/dir/", L"", L"", L""},
        {L"/dir\\", L"", L"", L""},
        {L"x/..", L"", L"", L""},
        {L"x/.", L"", L"", L""},
        {L"", L"", L"", L""},
        {L"/dir/a.tar.gz", L"a.tar.gz", L"a.tar", L".gz"},
        {L"\\dir\\a.tar.gz", L"a.tar.gz", L"a.tar", L".gz"},
        {L"/dir/.hidden", L".hidden", L"", L".hidden"},
        {L"README", L"README", L"README", L""},
        {L"a.", L"a.", L"a", L"."},
        {L"c:", L"c:", L"c:", L""},
    };
    for (const auto& c : cases) {
        const path_t p = to_path(c.path);
        EXPECT_EQ(c.file_name, path_file_name(p)) << c.path;
        EXPECT_EQ(c.stem, path_stem(p)) << c.path;
        EXPECT_EQ(c.extension, path_extension(p)) << c.path;
    }
}

TEST(Path, Elements) {
    // Old content must be replaced, not appended to.
    std::vector<std::wstring> out{L"stale"};
    path_elements(to_path(L"/a\\b//c/"), out);
    // The root is an element of its own, doubled separators add nothing, and a trailing separator
    // gives a final ".".
    EXPECT_EQ((std::vector<std::wstring>{L"/", L"a", L"b", L"c", L"."}), out);
    path_elements(to_path(L"a"), out);
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), out);
    path_elements(to_path(L"/"), out);
    EXPECT_EQ((std::vector<std::wstring>{L"/"}), out);
    path_elements(path_t(), out);
    EXPECT_TRUE(out.empty());
}

struct parent_case {
    const wchar_t* path;
    const wchar_t* parent;
};

TEST(Path, ParentVolumeAndRoot) {
    // A trailing separator counts as an empty last element: the parent of "/a/b/" is "/a/b". The
    // root is its own parent, and a single relative name has an empty one.
    const parent_case cases[] = {
        {L"/", L"/"},        {L"//", L"/"},         {L"/a", L"/"},      {L"/a/b", L"/a"},
        {L"\\a\\b", L"/a"},  {L"/a/b/", L"/a/b"},   {L"a/b", L"a"},     {L"a//b", L"a"},
        {L"x", L""},         {L"", L""},            {L"//a", L"/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parent, path_parent_string(to_path(c.path))) << c.path;
        // Two functions answer the same question, and the table holds both to the same results.
        EXPECT_EQ(c.parent, parent_path_string(to_path(c.path))) << c.path;
    }
    EXPECT_EQ(L"/", path_root_string(to_path(L"/a/b")));
    EXPECT_EQ(L"/", path_root_string(to_path(L"\\a")));
    EXPECT_EQ(L"", path_root_string(to_path(L"a/b")));
    EXPECT_EQ(L"/", path_volume(to_path(L"/a")).text());
    EXPECT_EQ(L"", path_volume(to_path(L"a")).text());
    // Only one leading separator is taken off as the volume; the second stays, and the backslash
    // is not converted.
    EXPECT_EQ(L"/a\\b", path_below_volume(to_path(L"//a\\b")).text());
    EXPECT_EQ(L"a/b", path_below_volume(to_path(L"a/b")).text());
}

TEST(Path, RelativeToIsAPlainPrefixMatch) {
    path_t out = to_path(L"stale");
    // The comparison works on text and not on whole elements, so "/ab" matches the start of "/abc"
    // and leaves "c".
    EXPECT_TRUE(path_relative_to(to_path(L"/abc"), to_path(L"/ab"), out));
    EXPECT_EQ(L"c", out.text());
    // Slash and backslash compare as equal, and the separator after the prefix is dropped from the
    // result.
    EXPECT_TRUE(path_relative_to(to_path(L"\\dl\\x/y"), to_path(L"/dl"), out));
    EXPECT_EQ(L"x/y", out.text());
    EXPECT_FALSE(path_relative_to(to_path(L"/a"), to_path(L"/ab"), out));
    // A failed match clears the output, so the caller's earlier value is lost.
    EXPECT_TRUE(out.text().empty());
    // Letter case matters.
    EXPECT_FALSE(path_relative_to(to_path(L"/Ab"), to_path(L"/ab"), out));
}

TEST(Path, ReplaceStemAndExtension) {
    path_t p = to_path(L"/dl/movie.part.mkv");
    path_replace_stem(p, L"film");
    // The stem runs to the last dot, so "movie.part" is replaced as a whole and ".mkv" stays.
    EXPECT_EQ(L"/dl/film.mkv", p.text());
    EXPECT_EQ(L"/dl/film.avi", path_replace_extension(p, L".avi").text());
    path_t bare = to_path(L"a.txt");
    path_replace_stem(bare, L"b");
    EXPECT_EQ(L"b.txt", bare.text());
    // A path without an extension gets the new one appended; the dot is part of the argument.
    EXPECT_EQ(L"/x.torrent", path_replace_extension(to_path(L"/x"), L".torrent").text());
}

TEST(Path, TrailingSeparatorsAndVolumeOnly) {
    EXPECT_EQ(L"/a/b", path_strip_trailing_separators(to_path(L"/a/b//")).text());
    // The root keeps its separator, since without it the path would be empty.
    EXPECT_EQ(L"/", path_strip_trailing_separators(to_path(L"/")).text());
    EXPECT_EQ(L"a", path_strip_trailing_separators(to_path(L"a\\")).text());
    EXPECT_EQ(L"/a/", path_with_trailing_separator(to_path(L"/a")).text());
    EXPECT_EQ(L"/a/", path_with_trailing_separator(to_path(L"/a/")).text());
    // An empty path stays empty; adding a separator would turn it into the root.
    EXPECT_EQ(L"", path_with_trailing_separator(path_t()).text());
    EXPECT_TRUE(path_is_volume_only(to_path(L"/")));
    EXPECT_TRUE(path_is_volume_only(to_path(L"//")));
    EXPECT_FALSE(path_is_volume_only(to_path(L"/a")));
    EXPECT_FALSE(path_is_volume_only(to_path(L"a")));
    EXPECT_TRUE(path_has_trailing_separator(to_path(L"a\\")));
    EXPECT_FALSE(path_has_trailing_separator(to_path(L"a")));
}

struct text_case {
    const char* in;
    const char* out;
};

TEST(Path, NormalizeDotsTable) {
    // A ".." removes the element before it and is kept when none is left: "a/b/../../../x" uses up
    // b and a, then leaves "../x". A doubled separator shrinks to one inside the path but stays at
    // the start, and a leading "./" is kept.
    const text_case cases[] = {
        {"", ""},
        {"/", "/"},
        {"a/./..", "a"},
        {"./a", "./a"},
        {"a/b/", "a/b/"},
        {"/a/../..", ""},
        {"../x", "../x"},
        {"a/b/../../../x", "../x"},
        {"/a/./b/../c", "/a/c"},
        {"a//b", "a/b"},
        {"//a/b", "//a/b"},
        {"a\\..\\..\\b", "../b"},
        {"a/.", "a"},
        {".", "."},
        {"..", ".."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, normalize_dots(std::string(c.in))) << c.in;
        // Widening byte by byte is enough because the table holds only ASCII; it runs the same
        // rows through the wide version.
        const std::wstring wide_in(c.in, c.in + std::char_traits<char>::length(c.in));
        const std::wstring wide_out(c.out, c.out + std::char_traits<char>::length(c.out));
        EXPECT_EQ(wide_out, normalize_dots(wide_in)) << c.in;
    }
}

TEST(Path, NormalizeAndDotDotRefusal) {
    // The parent field holds the expected normalized text here. Unlike normalize_dots, which keeps
    // the end of "a/b/", this also removes trailing separators.
    const parent_case cases[] = {
        {L"/", L"/"},
        {L"/a/./b/../c//", L"/a/c"},
        {L"\\a\\.\\b\\..\\c\\\\", L"/a/c"},
        {L"a\\b\\..\\..\\..\\x", L"../x"},
        {L"a/b/../../../x", L"../x"},
        {L"/a/..", L""},
    };
    for (const auto& c : cases) {
        path_t p = to_path(c.path);
        path_normalize(p);
        EXPECT_EQ(c.parent, p.text()) << c.path;
    }
    // A name taken from a torrent is normalised and refused when it climbs
    // out: backslashes must not hide the "..".
    for (const wchar_t* bad : {L"../x", L"a/../../x", L"a\\..\\..\\x", L"..\\x", L".."}) {
        path_t p = to_path(bad);
        path_normalize(p);
        EXPECT_TRUE(path_starts_with_dotdot(p)) << bad;
    }
    // These stay acceptable: the ".." is used up by a name or stands behind the root, and "..x" is
    // an ordinary name that begins with two dots.
    for (const wchar_t* good : {L"a/../x", L"/../x", L"x/..", L"..x/y", L"a/.."}) {
        path_t p = to_path(good);
        path_normalize(p);
        EXPECT_FALSE(path_starts_with_dotdot(p)) << good;
    }
}

TEST(Path, EqualityEmptinessAndClear) {
    EXPECT_TRUE(path_text_equal(to_path(L"/a\\b"), to_path(L"\\a/b")));
    EXPECT_FALSE(path_text_equal(to_path(L"/a/b"), to_path(L"/a/B")));
    // Equality ignores the kind of separator but not an extra one at the end.
    EXPECT_FALSE(path_text_equal(std::wstring(L"/a"), std::wstring(L"/a/")));
    EXPECT_TRUE(is_path_separator(L'\\'));
    EXPECT_FALSE(is_path_separator(L':'));
    path_t p = to_path(L"/x");
    EXPECT_FALSE(path_is_empty(p));
    path_clear(p);
    EXPECT_TRUE(path_is_empty(p));
}

TEST(Path, SystemNamesRoundTripAnyBytes) {
    // Valid UTF-8 decodes to code points, anything else survives as escapes.
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80.txt";
    EXPECT_EQ(L"\u4E2D\u6587 \U0001F600.txt", system_name_to_wide(utf8));
    // Each group is invalid UTF-8 in its own way: a lone lead byte, an overlong form, an encoded
    // surrogate, a value above U+10FFFF and a sequence cut short.
    const std::string raw = "caf\xE9 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE4\xB8";
    const std::wstring wide = system_name_to_wide(raw);
    EXPECT_EQ(raw, wide_to_system_name(wide));
    // An undecodable byte is stored as 0xDC00 plus its value, so 0xE9 becomes 0xDCE9, at index 3
    // after "caf".
    EXPECT_EQ(static_cast<wchar_t>(0xDCE9), wide[3]);
    EXPECT_EQ("/d/\xE4\xB8\xAD", path_to_system(to_path(L"\\d\\\u4E2D")));
    EXPECT_EQ(L"/d/x", path_from_system("/d/x").text());
    // A surrogate that is no escaped byte has no UTF-8 form.
    EXPECT_EQ("a?b", wide_to_system_name(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}));
}

}  // namespace
