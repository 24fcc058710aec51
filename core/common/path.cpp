/*
 * Works on path text alone: splits it at separators, rebuilds it and resolves its dots. The
 * helpers at the top read raw wide strings, and the path functions combine them: path_file_name
 * rests on last_element, and path_stem and path_extension rest on path_file_name. Parents,
 * replaced names and stripped paths all start from a volume or a parent and grow through
 * path_append, so its separator rule shapes their results. Most results come out with forward
 * slashes, while path_t itself may still hold backslashes, which is why comparisons either convert
 * first or treat both separators as equal. No state is shared between calls.
 */
#include "core/common/path.h"

#include "core/common/string_utils.h"

#include <algorithm>

namespace Core_Common {

namespace {

bool is_sep(wchar_t c) { return c == L'/' || c == L'\\'; }

bool is_absolute(const std::wstring& s) { return !s.empty() && is_sep(s[0]); }

// Also true for empty text, so last_element and parent_text test for empty text themselves where
// the difference matters.
bool all_separators(const std::wstring& s) {
    return std::all_of(s.begin(), s.end(), [](wchar_t c) { return is_sep(c); });
}

std::wstring generic(const std::wstring& s) {
    std::wstring out = s;
    std::replace(out.begin(), out.end(), L'\\', L'/');
    return out;
}

// Index of the first character after the root directory.
std::size_t relative_start(const std::wstring& s) {
    std::size_t i = 0;
    while (i < s.size() && is_sep(s[i])) ++i;
    // Zero for relative text, and past the whole run of separators otherwise: "//a" gives 2. Text
    // made of separators alone gives its size.
    return i;
}

// The last element in stored text: "/" for the root alone, "." after a
// trailing separator, else the text after the last separator.
std::wstring last_element(const std::wstring& s) {
    if (s.empty()) return {};
    if (all_separators(s)) return L"/";
    // A trailing separator counts as an element of its own, so "a/b/" ends in "." and not in "b".
    // path_file_name turns that into an empty name.
    if (is_sep(s.back())) return L".";
    const std::size_t pos = s.find_last_of(L"/\\");
    return pos == std::wstring::npos ? s : s.substr(pos + 1);
}

// The text without its last element; separators before it are dropped
// unless one of them is the root directory.
std::wstring parent_text(const std::wstring& s) {
    if (s.empty() || all_separators(s)) return {};
    std::size_t end = 0;
    bool element_was_separator = false;
    // With a trailing separator only that last, empty element goes: "a/b/" becomes "a/b".
    // Otherwise the cut falls behind the last separator, so "a/b" is first cut to "a/", and the
    // loop below then drops the slash to leave "a".
    if (is_sep(s.back())) {
        end = s.size() - 1;
        element_was_separator = true;
    } else {
        const std::size_t pos = s.find_last_of(L"/\\");
        end = pos == std::wstring::npos ? 0 : pos + 1;
    }
    // For rooted text the loop must stop at index 0, or the parent of "/a" would come out empty
    // instead of "/".
    const bool rooted = is_absolute(s);
    while (end > 0 && !(rooted && end - 1 == 0) && is_sep(s[end - 1])) --end;
    if (end == 1 && rooted && element_was_separator) return {};
    return s.substr(0, end);
}

std::wstring root_directory(const std::wstring& s) { return is_absolute(s) ? L"/" : L""; }

template <typename Text>
Text normalize_dots_impl(const Text& text, const Text& separators, const Text& dot, const Text& dotdot,
                         const Text& slash) {
    std::vector<Text> items;
    split(text, separators, items);
    // Bounds are checked here, so asking for index 0 or 1 of a shorter text simply answers no.
    auto sep = [&](std::size_t i) {
        return i < text.size() && separators.find(text[i]) != Text::npos;
    };
    if (sep(0)) {
        // An empty element in front makes the joined text start with a slash again. A second
        // leading separator gets a second one; path_normalize has already reduced such a run to
        // one slash, so this matters to direct callers of normalize_dots.
        items.insert(items.begin(), Text());
        if (sep(1)) items.insert(items.begin(), Text());
    }
    // Each round removes one pair or one dot and starts over, since erasing invalidates the
    // iterators. The loop ends because the list shrinks every time it continues.
    while (!items.empty()) {
        // Leading ".." elements have nothing before them to take away, so the search for a
        // removable ".." starts at the first element that is something else. This also guarantees
        // that up - 1 exists.
        auto first_name = std::find_if(items.begin(), items.end(), [&](const Text& e) { return e != dotdot; });
        auto up = std::find(first_name, items.end(), dotdot);
        if (up != items.end()) {
            // Takes the ".." and whatever stands before it, even a ".": {a, b, .., c} becomes {a,
            // c}, but {a, ., ..} becomes {a}. Dropping dots first would change the second result.
            items.erase(up - 1, up + 1);
            continue;
        }
        if (items.size() < 2) break;
        // The search skips the first element, which is how a leading "." survives: "./a/./b"
        // becomes "./a/b".
        auto here = std::find(items.begin() + 1, items.end(), dot);
        if (here == items.end()) break;
        items.erase(here);
    }
    return join(items, slash);
}

}  // namespace

path_t to_path(const std::wstring& text) { return path_t(text); }
path_t to_path(const wchar_t* text) { return path_t(text); }

path_t& path_append(path_t& base, const std::wstring& name) {
    // The name is copied before base changes, so it may refer to base's own text.
    std::wstring tail = generic(name);
    std::wstring& text = base.text();
    const bool base_ends_with_sep = !text.empty() && is_sep(text.back());
    // If the name is nothing but slashes, the search finds no other character and the erase
    // removes all of it, so "a/" joined with "//" stays "a/".
    if (base_ends_with_sep) tail.erase(0, tail.find_first_not_of(L'/'));
    if (tail.empty()) return base;
    if (!text.empty() && !base_ends_with_sep && tail[0] != L'/') text += L'/';
    text += tail;
    return base;
}

path_t path_join(const path_t& base, const path_t& name) {
    path_t out = base;
    return path_append(out, name.text());
}

path_t path_join_cstr(const path_t& base, const wchar_t* name) {
    path_t out = base;
    // A null name counts as empty and leaves the path as it was.
    return path_append(out, name ? std::wstring(name) : std::wstring());
}

std::wstring path_native_string(const path_t& p) { return generic(p.text()); }

std::wstring path_long_string(const path_t& p) { return path_native_string(p); }

std::wstring path_parent_string(const path_t& p) { return path_native_string(path_parent(p)); }

std::wstring path_root_string(const path_t& p) {
    const path_t volume = path_volume(p);
    if (path_is_empty(volume)) return {};
    // The volume "/" already ends with a separator, so the join adds nothing and the result stays
    // "/".
    return path_native_string(path_with_trailing_separator(volume));
}

std::wstring path_file_name(const path_t& p) {
    std::wstring e = last_element(p.text());
    if (e.empty() || e == L"." || e == L".." || is_sep(e[0])) return {};
    return e;
}

std::wstring path_stem(const path_t& p) {
    const std::wstring name = path_file_name(p);
    // The last dot decides, so "a.tar.gz" has the stem "a.tar" and the extension ".gz".
    // path_extension cuts at the same dot, so stem and extension put together give the file name
    // again.
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring path_extension(const path_t& p) {
    const std::wstring name = path_file_name(p);
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

void path_elements(const path_t& p, std::vector<std::wstring>& out) {
    out.clear();
    const std::wstring& s = p.text();
    if (is_absolute(s)) out.push_back(L"/");
    std::size_t i = relative_start(s);
    bool any_name = false;
    while (i < s.size()) {
        std::size_t end = i;
        while (end < s.size() && !is_sep(s[end])) ++end;
        out.push_back(s.substr(i, end - i));
        any_name = true;
        i = end;
        while (i < s.size() && is_sep(s[i])) ++i;
    }
    // The mark for a trailing separator needs a name before it: "/a//b/" gives "/", "a", "b", ".",
    // while "//" gives only "/".
    if (any_name && is_sep(s.back())) out.push_back(L".");
}

bool path_relative_to(const path_t& p, const path_t& base, path_t& out) {
    // The result is cleared before p and base are read, so out must be a different object from
    // both.
    path_clear(out);
    const std::wstring text = generic(p.text());
    const std::wstring prefix = generic(base.text());
    if (text.size() < prefix.size()) return false;
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    std::wstring rest = text.substr(prefix.size());
    // Equal paths leave nothing here and still count as a match, with out empty.
    // path_is_volume_only relies on that.
    rest.erase(0, rest.find_first_not_of(L'/'));
    out = path_t(rest);
    return true;
}

path_t path_volume(const path_t& p) { return path_t(root_directory(p.text())); }

path_t path_below_volume(const path_t& p) {
    const std::wstring& s = p.text();
    // Keeps the root but squeezes its run of separators to one: "//a/b" becomes "/a/b". Relative
    // text comes back unchanged.
    return path_t(root_directory(s) + s.substr(relative_start(s)));
}

path_t path_parent(const path_t& p) {
    path_t out = path_volume(p);
    path_append(out, root_directory(p.text()));
    // For "/a/b" the volume "/" is joined with "/a", whose leading slash path_append drops, giving
    // "/a". For "/" the parent text is empty and the volume alone remains.
    path_append(out, parent_text(path_below_volume(p).text()));
    return out;
}

void path_replace_stem(path_t& p, const std::wstring& stem) {
    // The extension has to be read before p is overwritten: "dir/a.txt" with the stem "b" becomes
    // "dir/b.txt".
    const std::wstring ext = path_extension(p);
    path_t out = path_parent(p);
    path_append(out, stem + ext);
    p = out;
}

path_t path_replace_extension(const path_t& p, const std::wstring& ext) {
    path_t out = path_parent(p);
    // No dot is added, so ext must bring its own: ".bak" turns "a.txt" into "a.bak", and an empty
    // ext removes the extension.
    path_append(out, path_stem(p) + ext);
    return out;
}

path_t path_strip_trailing_separators(const path_t& p) {
    std::wstring below = generic(path_below_volume(p).text());
    while (below.size() > 1 && is_sep(below.back())) below.pop_back();
    path_t out = path_volume(p);
    path_append(out, below);
    return out;
}

path_t path_with_trailing_separator(const path_t& p) {
    // An empty path must stay empty, since adding a slash would turn it into the root.
    if (path_is_empty(p)) return p;
    return path_join_cstr(p, L"/");
}

bool path_is_volume_only(const path_t& p) {
    const path_t volume = path_volume(p);
    if (path_is_empty(volume)) return false;
    path_t rest;
    return path_relative_to(p, volume, rest) && path_is_empty(rest);
}

void path_normalize(path_t& p) {
    if (path_is_volume_only(p)) p = path_join_cstr(path_volume(p), L"/");
    // Stripping comes before dot resolution, because normalize_dots would keep the trailing
    // separator: "a/b/../" is first cut to "a/b/.." and then resolves to "a".
    p = path_strip_trailing_separators(p);
    p = path_t(normalize_dots(generic(p.text())));
}

std::wstring normalize_dots(const std::wstring& text) {
    return normalize_dots_impl<std::wstring>(text, L"/\\", L".", L"..", L"/");
}

std::string normalize_dots(const std::string& text) {
    return normalize_dots_impl<std::string>(text, "/\\", ".", "..", "/");
}

bool path_starts_with_dotdot(const path_t& p) {
    std::vector<std::wstring> elements;
    // An absolute path has "/" as its first element, so "/../a" answers false.
    path_elements(path_below_volume(p), elements);
    return !elements.empty() && elements.front() == L"..";
}

bool is_plain_path_element(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && std::none_of(name.begin(), name.end(), is_sep);
}

bool path_stays_below(const std::wstring& relative) {
    std::wstring::size_type begin = 0;
    while (true) {
        const auto end = std::find_if(relative.begin() + static_cast<std::ptrdiff_t>(begin), relative.end(), is_sep);
        const auto at = static_cast<std::wstring::size_type>(end - relative.begin());
        // Empty elements fail the test too, which refuses empty text, a leading separator and a
        // doubled one: "", "/a" and "a//b" are all false.
        if (!is_plain_path_element(relative.substr(begin, at - begin))) return false;
        // A separator in last place ends the text, so "a/" passes without its empty tail being
        // tested.
        if (end == relative.end() || at + 1 == relative.size()) return true;
        begin = at + 1;
    }
}

bool path_has_trailing_separator(const path_t& p) { return !p.text().empty() && is_sep(p.text().back()); }

bool is_path_separator(wchar_t c) { return is_sep(c); }

bool path_text_equal(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Unlike the == of path_t, which compares the stored characters exactly, this takes "a\b"
        // and "a/b" as equal.
        if (a[i] != b[i] && !(is_sep(a[i]) && is_sep(b[i]))) return false;
    }
    return true;
}

bool path_text_equal(const path_t& a, const path_t& b) { return path_text_equal(a.text(), b.text()); }

bool path_is_empty(const path_t& p) { return path_text_equal(p.text(), std::wstring()); }

void path_clear(path_t& p) { p.text().clear(); }

// ---- system names ----------------------------------------------------------

std::string wide_to_system_name(const std::wstring& text) {
    // The system ends a name at its first NUL: "a\0b" would open "a". A name
    // holding one names no file at all, so it goes out empty and fails.
    if (text.find(L'\0') != std::wstring::npos) return std::string();
    return wide_escaped_to_utf8(text);
}

std::wstring system_name_to_wide(const std::string& bytes) { return utf8_to_wide_escaped(bytes); }

// Going through the long string turns backslashes into slashes first; wide_to_system_name alone
// does not do that.
std::string path_to_system(const path_t& p) { return wide_to_system_name(path_long_string(p)); }

path_t path_from_system(const std::string& bytes) { return path_t(system_name_to_wide(bytes)); }

}  // namespace Core_Common
