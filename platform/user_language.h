#pragma once
// The user's interface language as a Windows language id (primary language
// in the low 10 bits, sublanguage above), taken from the locale variables,
// and the table of primary languages with their short codes.
#include <cstdint>
#include <string>

namespace platform {

constexpr std::uint16_t language_id_english_us = 0x0409;

// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG: the first one set
// and not empty decides. "C", "POSIX" or nothing set mean US English.
std::uint16_t user_language_id();

// "zh_TW.UTF-8" -> 0x0404, "es_AR" -> 0x2C0A, "pt" -> 0x0016, "C" -> 0x0409;
// 0 for a language the table does not know.
std::uint16_t language_id_from_locale(const std::string& locale);

// The short code of a primary language ("de" for 7); nullptr when unlisted.
// Chinese (4), Spanish (10) and Portuguese (22) give "zh", "es" and "pt".
const char* primary_language_code(unsigned primary);

}  // namespace platform
