#pragma once
// Paths over wide text: building, taking apart, comparing and normalising
// file and folder names, and the text handed to the system.
//
// A path holds its text exactly as given or built. Both '/' and '\' are
// separators on input, so a name written with backslashes cannot slip a
// ".." past the checks; the native separator is '/'. The only root is "/",
// which is also the volume of every absolute path (there are no drives and
// no network names). The long form is the native form: the system has no
// shorter limit that a prefix would lift.
//
// All functions are pure and never fail; none of them touches the disk.
#include <string>
#include <vector>

namespace Core_Common {

class path_t {
public:
    path_t() = default;
    path_t(std::wstring text) : text_(std::move(text)) {}
    path_t(const wchar_t* text) : text_(text ? text : L"") {}

    // The stored text.
    const std::wstring& text() const { return text_; }
    std::wstring& text() { return text_; }

    friend bool operator==(const path_t& a, const path_t& b) { return a.text_ == b.text_; }
    friend auto operator<=>(const path_t& a, const path_t& b) { return a.text_ <=> b.text_; }

private:
    std::wstring text_;
};

path_t to_path(const std::wstring& text);
path_t to_path(const wchar_t* text);

// Join rule: the name's backslashes become '/'; when the base ends with a
// separator the name's leading '/' are dropped; an empty name leaves the
// base alone; otherwise one '/' is inserted unless the base is empty or ends
// with a separator, and dropped again when the name itself starts with one.
path_t& path_append(path_t& base, const std::wstring& name);
path_t path_join(const path_t& base, const path_t& name);
path_t path_join_cstr(const path_t& base, const wchar_t* name);

// Every '\' turned into '/'.
std::wstring path_native_string(const path_t& p);
// The text every system call gets; the same as the native text.
std::wstring path_long_string(const path_t& p);
std::wstring path_parent_string(const path_t& p);
inline std::wstring parent_path_string(const path_t& p) { return path_parent_string(p); }
// "/" for an absolute path, empty for a relative one.
std::wstring path_root_string(const path_t& p);

// Last element; empty when it is ".", "..", the root, or when the path ends
// with a separator.
std::wstring path_file_name(const path_t& p);
// From the last '.' of the file name, dot included (".hidden" is all
// extension), or empty.
std::wstring path_stem(const path_t& p);
std::wstring path_extension(const path_t& p);
// Elements in generic text: "/" for the root, then every name, then "." when
// the text ends with a separator.
void path_elements(const path_t& p, std::vector<std::wstring>& out);

// p lies below base by a plain prefix match of the generic texts (no check
// that the match ends at a separator: "/abc" lies below "/ab" with the rest
// "c"); the rest, without leading '/', goes to out.
bool path_relative_to(const path_t& p, const path_t& base, path_t& out);

path_t path_volume(const path_t& p);
path_t path_below_volume(const path_t& p);
// Parent folder; the parent of the root is the root, of a bare name empty.
path_t path_parent(const path_t& p);
void path_replace_stem(path_t& p, const std::wstring& stem);
path_t path_replace_extension(const path_t& p, const std::wstring& ext);
path_t path_strip_trailing_separators(const path_t& p);
path_t path_with_trailing_separator(const path_t& p);
bool path_is_volume_only(const path_t& p);
// Trailing separators removed, then "." and ".." resolved (normalize_dots).
void path_normalize(path_t& p);

// Dot resolution on separated text: every ".." takes the element before it
// away before any "." is dropped; leading ".." elements, a leading "." and a
// trailing separator survive; ".." may climb past the root.
std::wstring normalize_dots(const std::wstring& text);
std::string normalize_dots(const std::string& text);

// The first element below the volume is ".." (only relative paths can say so).
bool path_starts_with_dotdot(const path_t& p);
// One name that, joined to a folder, names something inside it: not empty,
// not "." or "..", no separator.
bool is_plain_path_element(const std::wstring& name);
// A relative path whose every element is plain, so that joined to a folder
// it stays below it; one trailing separator (a folder) is allowed.
bool path_stays_below(const std::wstring& relative);
bool path_has_trailing_separator(const path_t& p);
bool is_path_separator(wchar_t c);
// Character by character, '/' and '\' counting as the same character.
bool path_text_equal(const std::wstring& a, const std::wstring& b);
bool path_text_equal(const path_t& a, const path_t& b);
bool path_is_empty(const path_t& p);
void path_clear(path_t& p);

// File names at system calls are bytes. Wide text goes out as UTF-8; bytes
// that are not valid UTF-8 come in as U+DC80..U+DCFF and go out as the same
// byte again, so any name read from a folder can be opened again. A name
// with a NUL in it comes out empty, so it is refused rather than cut short.
std::string path_to_system(const path_t& p);
std::string wide_to_system_name(const std::wstring& text);
path_t path_from_system(const std::string& bytes);
std::wstring system_name_to_wide(const std::string& bytes);

}  // namespace Core_Common
