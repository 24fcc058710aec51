#pragma once
// Text helpers every part of the core uses: case mapping, code-page
// conversion, integer/text conversion that never throws, split/join/trim/
// replace, key/value parsing and numbers inside free text.
//
// Wide text (std::wstring) holds one code point per unit on Linux. Code page
// 0 (the "ANSI" code page) is UTF-8, decoded leniently (bad bytes become
// U+FFFD); 65001 is strict UTF-8 whose decoded text is made XML-safe; other
// code pages (936, 950, 932, 20866, ...) go through iconv.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Core_Common {

constexpr unsigned code_page_ansi = 0;
constexpr unsigned code_page_utf8 = 65001;

// Case mapping, character by character through the C library.
void to_lower(std::string& text);
void to_lower(std::wstring& text);
std::string to_lower_copy(const std::string& text);
std::wstring to_lower_copy(const std::wstring& text);
void to_upper(std::string& text);
void to_upper(std::wstring& text);
std::string to_upper_copy(const std::string& text);
std::wstring to_upper_copy(const std::wstring& text);

// Code-page conversion; a failed conversion gives the empty text.
std::string wide_to_multibyte(const std::wstring& text, unsigned code_page);
std::string wide_to_multibyte(const wchar_t* text);
std::wstring multibyte_to_wide(const std::string& text, unsigned code_page);
std::wstring multibyte_to_wide(const char* text);
std::string wide_to_utf8(const std::wstring& text);
std::wstring utf8_to_wide(const std::string& text);
std::string ansi_to_utf8(const std::string& text);
std::string utf8_to_ansi(const std::string& text);

// A reversible decoding for byte strings that need not be UTF-8 (file names
// from the system): each byte that does not form a character becomes
// U+DC00 plus the byte, and encoding turns it back into that byte.
std::wstring utf8_to_wide_escaped(const std::string& bytes);
std::string wide_escaped_to_utf8(const std::wstring& text);

// Replaces, in place, every unit that XML 1.0 does not allow by "_".
void replace_xml_invalid(std::wstring& text);

// Decimal text of an integer; never throws (empty text on failure).
std::string to_string(unsigned char value);
std::string to_string(short value);
std::string to_string(unsigned short value);
std::string to_string(int value);
std::string to_string(unsigned int value);
std::string to_string(long value);
std::string to_string(unsigned long value);
std::string to_string(long long value);
std::string to_string(unsigned long long value);
std::wstring to_wstring(unsigned char value);
std::wstring to_wstring(unsigned short value);
std::wstring to_wstring(int value);
std::wstring to_wstring(unsigned int value);
std::wstring to_wstring(long value);
std::wstring to_wstring(unsigned long value);
std::wstring to_wstring(long long value);
std::wstring to_wstring(unsigned long long value);

// Whole text to int; out is written only on success.
bool try_parse_int(const std::string& text, int& out);

// Pieces between separators; empty pieces are dropped except the last one.
void split(const std::string& text, const std::string& separators, std::vector<std::string>& out);
void split(const std::wstring& text, const std::wstring& separators, std::vector<std::wstring>& out);
// Every piece, empty ones included.
void split_keep_empty(const std::string& text, const std::string& separators,
                      std::vector<std::string>& out);
std::string join(const std::vector<std::string>& items, const std::string& separator);
std::wstring join(const std::vector<std::wstring>& items, const std::wstring& separator);
void trim(std::string& text, const std::string& characters);
void trim(std::wstring& text, const std::wstring& characters);
// Text inserted by a replacement is never searched again; an empty `from`
// changes nothing.
void replace_all(std::string& subject, const std::string& from, const std::string& to);
void replace_all(std::wstring& subject, const std::wstring& from, const std::wstring& to);
std::string replace_all_copy(std::string subject, const std::string& from, const std::string& to);
std::wstring replace_all_copy(std::wstring subject, const std::wstring& from, const std::wstring& to);

// Items split at any item separator, each split at any pair separator into
// key and value (both trimmed). False when an item is not exactly one pair;
// the other pairs are still stored.
bool parse_key_values(const std::string& text, std::map<std::string, std::string>& out,
                      const std::string& item_separators, const std::string& pair_separators,
                      const std::string& trim_characters);

// The first number inside free text: from the first of "-0123456789."
// through the following run of "0123456789.", converted by lexical cast.
int extract_int(const std::string& text, int default_value);
int extract_number_w(const std::wstring& text);
int parse_leading_number_w(const std::wstring& text);
std::int64_t extract_number_i64(const std::string& text);
// The 16-bit readers give the default for a run outside 0-65535, a negative
// one included.
std::uint16_t extract_number_u16(const std::string& text, std::uint16_t default_value);
std::uint16_t extract_number_u16_w(const std::wstring& text);

}  // namespace Core_Common
