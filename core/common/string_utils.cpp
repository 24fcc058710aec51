/*
 * Converts text between byte strings and wide strings, and splits, trims, rewrites and reads
 * numbers from both kinds. multibyte_to_wide and wide_to_multibyte choose by code page between the
 * UTF-8 routines written here and iconv; wide_to_utf8, ansi_to_utf8 and their inverses build on
 * those two. The split, join, trim, replace and number functions share one template each for
 * narrow and wide text, so a change there reaches both. Nothing is kept between calls, and bad
 * input shows as replaced characters, empty text, false or the caller's default.
 */
#include "core/common/string_utils.h"

#include <boost/lexical_cast.hpp>

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cwctype>

namespace Core_Common {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Code page 65001 decodes with fail, code page 0 with replace, and utf8_to_wide_escaped with
// escape.
enum class invalid_utf8 { fail, replace, escape };

// Decodes UTF-8. An invalid sequence (stray or missing continuation, overlong
// form, encoded surrogate, code point above U+10FFFF) fails the whole text,
// or each of its bytes becomes U+FFFD, or U+DC00 plus the byte.
bool decode_utf8(const std::string& in, std::wstring& out, invalid_utf8 mode) {
    out.clear();
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        char32_t cp = 0;
        // The smallest code point that needs this sequence length. A smaller decoded value means
        // an overlong form, such as C1 81, which would decode to U+0041.
        char32_t minimum = 0;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, cp = c & 0x07, minimum = 0x10000;
        }
        // A stray continuation byte or a lead byte from F8 up matches no branch above and leaves
        // length 0. The bound check must come first, as the loop below reads p[i + k] without one.
        bool valid = length != 0 && i + length <= n;
        // E2 82 AC starts with cp = 2, then gives 2 << 6 | 2 = 0x82 and 0x82 << 6 | 0x2C = 0x20AC.
        for (std::size_t k = 1; valid && k < length; ++k) {
            if (!is_continuation(p[i + k])) valid = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            if (mode == invalid_utf8::fail) {
                out.clear();
                return false;
            }
            // ASCII bytes never get here, so c is at least 0x80 and an escape lies in U+DC80 to
            // U+DCFF, the range wide_escaped_to_utf8 turns back into bytes.
            out.push_back(mode == invalid_utf8::replace ? static_cast<wchar_t>(replacement_character)
                                                        : static_cast<wchar_t>(0xDC00 + c));
            // Only the offending byte is passed over, and the next one is tried as a new start. A
            // text ending in F0 9F therefore gives two replacements, while E2 41 at the end gives
            // one followed by "A".
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += length;
    }
    return true;
}

// Encodes UTF-8; a unit that is no character (a surrogate or beyond
// U+10FFFF) becomes "?", as an unmappable character does.
std::string encode_utf8(const std::wstring& in) {
    std::string out;
    out.reserve(in.size());
    for (wchar_t w : in) {
        const auto cp = static_cast<char32_t>(w);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                out.push_back('?');
                continue;
            }
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back('?');
        }
    }
    return out;
}

// An unlisted number becomes "CP" plus the number, as 1251 becomes "CP1251". A name iconv does not
// know makes iconv_open fail, which the callers of the conversion see as empty text.
std::string iconv_charset(unsigned code_page) {
    switch (code_page) {
        case 936: return "CP936";
        case 950: return "BIG5";
        case 932: return "CP932";
        case 20866: return "KOI8-R";
        default: return "CP" + std::to_string(code_page);
    }
}

// Runs iconv over the whole input; an input sequence the target cannot take
// or the source does not form is skipped one unit at a time and replaced.
template <class Out, class In>
bool convert_with_iconv(const char* to, const char* from, const In& in, Out& out,
                        typename Out::value_type replacement) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    using in_unit = typename In::value_type;
    using out_unit = typename Out::value_type;
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    std::size_t src_left = in.size() * sizeof(in_unit);
    std::vector<char> buffer(4096);
    while (true) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t r = src_left ? iconv(cd, &src, &src_left, &dst, &dst_left)
                                       : iconv(cd, nullptr, nullptr, &dst, &dst_left);
        const std::size_t produced = buffer.size() - dst_left;
        // Stored before the result is examined, because iconv may have written good output before
        // it stopped at a bad sequence or ran out of room.
        out.append(reinterpret_cast<const out_unit*>(buffer.data()), produced / sizeof(out_unit));
        if (r != static_cast<std::size_t>(-1)) {
            if (src_left == 0) break;
            continue;
        }
        // The buffer is full, not the input bad: src and src_left already stand past what was
        // converted, so the loop goes on with an emptied buffer.
        if (errno == E2BIG) continue;
        if (errno == EILSEQ || errno == EINVAL) {
            out.push_back(replacement);
            // One unit is a byte for narrow input and a whole wchar_t for wide input. Without the
            // skip iconv would stop at the same place again and the loop would never end.
            const std::size_t skip = std::min(src_left, sizeof(in_unit));
            src += skip;
            src_left -= skip;
            continue;
        }
        iconv_close(cd);
        out.clear();
        return false;
    }
    iconv_close(cd);
    return true;
}

template <class T>
std::string narrow_number(T value) {
    try {
        return boost::lexical_cast<std::string>(value);
    } catch (const boost::bad_lexical_cast&) {
        return std::string();
    }
}

template <class T>
std::wstring wide_number(T value) {
    try {
        return boost::lexical_cast<std::wstring>(value);
    } catch (const boost::bad_lexical_cast&) {
        return std::wstring();
    }
}

// With the separator "," the text "a,,b," gives "a", "b", "" when empty pieces are dropped and
// "a", "", "b", "" when they are kept. An empty text gives one empty piece. out is cleared first,
// so text must not be one of its elements.
template <class String>
void split_impl(const String& text, const String& separators, std::vector<String>& out,
                bool keep_empty) {
    out.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (separators.find(text[i]) == String::npos) continue;
        if (keep_empty || i > start) out.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    out.push_back(text.substr(start));
}

template <class String>
String join_impl(const std::vector<String>& items, const String& separator) {
    String result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) result += separator;
        result += items[i];
    }
    return result;
}

template <class String>
void trim_impl(String& text, const String& characters) {
    const std::size_t first = text.find_first_not_of(characters);
    // Also the way out for an empty text; going on with npos would make substr throw.
    if (first == String::npos) {
        text.clear();
        return;
    }
    const std::size_t last = text.find_last_not_of(characters);
    text = text.substr(first, last - first + 1);
}

template <class String>
void replace_all_impl(String& subject, const String& from, const String& to) {
    // An empty pattern is found at every position, so the loop below would never end.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = subject.find(from, pos)) != String::npos) {
        subject.replace(pos, from.size(), to);
        // Without this step, replacing "a" by "aa" would match its own output for ever.
        pos += to.size();
    }
}

// The number run of free text, or false when the text has none.
template <class String>
bool number_run(const String& text, String& run) {
    using Char = typename String::value_type;
    static const Char start_set[] = {'-', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', 0};
    const std::size_t first = text.find_first_of(start_set);
    if (first == String::npos) return false;
    // A minus counts only as the first character, so "10-20" gives "10" and "x-5.2.1y" gives
    // "-5.2.1".
    std::size_t end = first + 1;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    run = text.substr(first, end - first);
    return true;
}

// The whole run must convert: "80." or "1.5" read as an integer, a lone "-" and a value too large
// for T all give the default, not a partial number.
template <class T, class String>
T extract_number(const String& text, T default_value) {
    String run;
    if (!number_run(text, run)) return default_value;
    try {
        return boost::lexical_cast<T>(run);
    } catch (const boost::bad_lexical_cast&) {
        return default_value;
    }
}

// A port or similar 16-bit value: read in 64 bits and range-checked, since
// the cast to an unsigned type alone would wrap "-3" round to 65533.
template <class String>
std::uint16_t extract_u16(const String& text, std::uint16_t default_value) {
    // The -1 stands for "no number": it fails the range check below, so a missing or unconvertible
    // run ends in default_value just as 70000 does.
    const std::int64_t value = extract_number<std::int64_t>(text, -1);
    return value >= 0 && value <= 0xFFFF ? static_cast<std::uint16_t>(value) : default_value;
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes is not mapped as a whole. The cast to
// unsigned char is needed because tolower is undefined for negative values other than EOF.
void to_lower(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
void to_lower(std::wstring& text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}
std::string to_lower_copy(const std::string& text) {
    std::string copy = text;
    to_lower(copy);
    return copy;
}
std::wstring to_lower_copy(const std::wstring& text) {
    std::wstring copy = text;
    to_lower(copy);
    return copy;
}
void to_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
std::string to_upper_copy(const std::string& text) {
    std::string copy = text;
    to_upper(copy);
    return copy;
}
void to_upper(std::wstring& text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}
std::wstring to_upper_copy(const std::wstring& text) {
    std::wstring copy = text;
    to_upper(copy);
    return copy;
}

void replace_xml_invalid(std::wstring& text) {
    for (wchar_t& w : text) {
        const auto cp = static_cast<char32_t>(w);
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) w = L'_';
    }
}

std::string wide_to_multibyte(const std::wstring& text, unsigned code_page) {
    if (text.empty()) return std::string();
    if (code_page == code_page_ansi || code_page == code_page_utf8) return encode_utf8(text);
    std::string out;
    if (!convert_with_iconv(iconv_charset(code_page).c_str(), "WCHAR_T", text, out, '?')) return std::string();
    return out;
}

std::string wide_to_multibyte(const wchar_t* text) {
    return wide_to_multibyte(std::wstring(text ? text : L""), code_page_ansi);
}

// Strict UTF-8 gives empty text for a single bad byte and turns characters XML forbids into "_";
// code page 0 keeps those characters and replaces only the bad bytes. An empty result can mean an
// empty input or a failed conversion.
std::wstring multibyte_to_wide(const std::string& text, unsigned code_page) {
    std::wstring out;
    if (text.empty()) return out;
    if (code_page == code_page_utf8) {
        if (!decode_utf8(text, out, invalid_utf8::fail)) return std::wstring();
        replace_xml_invalid(out);
        return out;
    }
    if (code_page == code_page_ansi) {
        decode_utf8(text, out, invalid_utf8::replace);
        return out;
    }
    if (!convert_with_iconv("WCHAR_T", iconv_charset(code_page).c_str(), text, out,
                            static_cast<wchar_t>(replacement_character)))
        return std::wstring();
    return out;
}

std::wstring multibyte_to_wide(const char* text) {
    return multibyte_to_wide(std::string(text ? text : ""), code_page_ansi);
}

std::string wide_to_utf8(const std::wstring& text) { return wide_to_multibyte(text, code_page_utf8); }
std::wstring utf8_to_wide(const std::string& text) { return multibyte_to_wide(text, code_page_utf8); }
std::string ansi_to_utf8(const std::string& text) {
    return wide_to_utf8(multibyte_to_wide(text, code_page_ansi));
}
std::string utf8_to_ansi(const std::string& text) {
    return wide_to_multibyte(utf8_to_wide(text), code_page_ansi);
}

// The decoder rejects encoded surrogates, so a unit from U+DC80 to U+DCFF in the result always
// stems from an escaped byte. That is what makes the way back unambiguous.
std::wstring utf8_to_wide_escaped(const std::string& bytes) {
    std::wstring out;
    decode_utf8(bytes, out, invalid_utf8::escape);
    return out;
}

std::string wide_escaped_to_utf8(const std::wstring& text) {
    std::string out;
    std::size_t run = 0;  // start of the characters not yet encoded
    // The extra pass at i == text.size() encodes the run after the last escape. For "a", U+DCFF,
    // "b" the loop emits "a" and the byte FF at i = 1, then "b" at i = 3.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool escape = i < text.size() && text[i] >= 0xDC80 && text[i] <= 0xDCFF;
        if (i < text.size() && !escape) continue;
        out += encode_utf8(text.substr(run, i - run));
        if (escape) out += static_cast<char>(text[i] - 0xDC00);
        run = i + 1;
    }
    return out;
}

// lexical_cast would write an unsigned char as a character, 65 as "A"; widened to unsigned it
// gives "65".
std::string to_string(unsigned char value) { return narrow_number(static_cast<unsigned>(value)); }
std::string to_string(short value) { return narrow_number(value); }
std::string to_string(unsigned short value) { return narrow_number(value); }
std::string to_string(int value) { return narrow_number(value); }
std::string to_string(unsigned int value) { return narrow_number(value); }
std::string to_string(long value) { return narrow_number(value); }
std::string to_string(unsigned long value) { return narrow_number(value); }
std::string to_string(long long value) { return narrow_number(value); }
std::string to_string(unsigned long long value) { return narrow_number(value); }
std::wstring to_wstring(unsigned char value) { return wide_number(static_cast<unsigned>(value)); }
std::wstring to_wstring(unsigned short value) { return wide_number(value); }
std::wstring to_wstring(int value) { return wide_number(value); }
std::wstring to_wstring(unsigned int value) { return wide_number(value); }
std::wstring to_wstring(long value) { return wide_number(value); }
std::wstring to_wstring(unsigned long value) { return wide_number(value); }
std::wstring to_wstring(long long value) { return wide_number(value); }
std::wstring to_wstring(unsigned long long value) { return wide_number(value); }

// "12 " and "12x" fail, as does a value beyond int. The exception leaves before the assignment, so
// out keeps its old value.
bool try_parse_int(const std::string& text, int& out) {
    try {
        out = boost::lexical_cast<int>(text);
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

void split(const std::string& text, const std::string& separators, std::vector<std::string>& out) {
    split_impl(text, separators, out, false);
}
void split(const std::wstring& text, const std::wstring& separators, std::vector<std::wstring>& out) {
    split_impl(text, separators, out, false);
}
void split_keep_empty(const std::string& text, const std::string& separators,
                      std::vector<std::string>& out) {
    split_impl(text, separators, out, true);
}
std::string join(const std::vector<std::string>& items, const std::string& separator) {
    return join_impl(items, separator);
}
std::wstring join(const std::vector<std::wstring>& items, const std::wstring& separator) {
    return join_impl(items, separator);
}
void trim(std::string& text, const std::string& characters) { trim_impl(text, characters); }
void trim(std::wstring& text, const std::wstring& characters) { trim_impl(text, characters); }
void replace_all(std::string& subject, const std::string& from, const std::string& to) {
    replace_all_impl(subject, from, to);
}
void replace_all(std::wstring& subject, const std::wstring& from, const std::wstring& to) {
    replace_all_impl(subject, from, to);
}
std::string replace_all_copy(std::string subject, const std::string& from, const std::string& to) {
    replace_all_impl(subject, from, to);
    return subject;
}
std::wstring replace_all_copy(std::wstring subject, const std::wstring& from, const std::wstring& to) {
    replace_all_impl(subject, from, to);
    return subject;
}

bool parse_key_values(const std::string& text, std::map<std::string, std::string>& out,
                      const std::string& item_separators, const std::string& pair_separators,
                      const std::string& trim_characters) {
    out.clear();
    bool result = true;
    std::vector<std::string> items;
    split(text, item_separators, items);
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        split(item, pair_separators, parts);
        // "a=" passes with an empty value because split keeps an empty last piece, while "=b"
        // loses its empty key and fails, as does "a=b=c". A text ending in an item separator
        // yields an empty last item, so the result is false although its pairs are stored.
        if (parts.size() != 2) {
            result = false;
            continue;
        }
        trim(parts[0], trim_characters);
        trim(parts[1], trim_characters);
        // For a repeated key the last value wins.
        out[parts[0]] = parts[1];
    }
    return result;
}

int extract_int(const std::string& text, int default_value) { return extract_number<int>(text, default_value); }
// Reads the run as unsigned, so values above 2147483647 still convert and then wrap in the cast:
// 4294967295 comes back as -1.
int extract_number_w(const std::wstring& text) {
    return static_cast<int>(extract_number<unsigned int>(text, 0u));
}
// The number may stand anywhere in the text; one beyond the range of int gives 0.
int parse_leading_number_w(const std::wstring& text) { return extract_number<int>(text, 0); }
std::int64_t extract_number_i64(const std::string& text) {
    return extract_number<std::int64_t>(text, std::int64_t{0});
}
std::uint16_t extract_number_u16(const std::string& text, std::uint16_t default_value) {
    return extract_u16(text, default_value);
}
std::uint16_t extract_number_u16_w(const std::wstring& text) { return extract_u16(text, std::uint16_t{0}); }

}  // namespace Core_Common
