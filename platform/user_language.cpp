/*
 * Turns the locale named in the environment into a 16-bit language id, with the primary language
 * in the low 10 bits and the sublanguage above them. user_language_id() picks the variable and
 * passes its text to language_id_from_locale(), which splits it into language and territory and
 * looks both up in fixed tables. A language missing from the tables gives 0, while no locale at
 * all gives US English.
 */
#include "platform/user_language.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

struct primary_t {
    unsigned id;
    const char* code;
};

// Searched in both directions, which is why extra spellings are kept apart in aliases: "nb" gives
// 20, but 20 gives back "no".
const primary_t primaries[] = {
    {1, "ar"},   {2, "bg"},  {3, "ca"},  {4, "zh"},  {5, "cs"},  {6, "da"},   {7, "de"},
    {8, "el"},   {9, "en"},  {10, "es"}, {11, "fi"}, {12, "fr"}, {13, "he"},  {14, "hu"},
    {15, "is"},  {16, "it"}, {17, "ja"}, {18, "ko"}, {19, "nl"}, {20, "no"},  {21, "pl"},
    {22, "pt"},  {24, "ro"}, {25, "ru"}, {26, "hr"}, {27, "sk"}, {28, "sq"},  {29, "sv"},
    {30, "th"},  {31, "tr"}, {32, "ur"}, {33, "id"}, {34, "uk"}, {35, "be"},  {36, "sl"},
    {37, "et"},  {38, "lv"}, {39, "lt"}, {41, "fa"}, {42, "vi"}, {43, "hy"},  {44, "az"},
    {45, "eu"},  {47, "mk"}, {54, "af"}, {55, "ka"}, {56, "fo"}, {57, "hi"},  {62, "ms"},
    {63, "kk"},  {64, "ky"}, {65, "sw"}, {67, "uz"}, {68, "tt"}, {69, "bn"},  {70, "pa"},
    {71, "gu"},  {72, "or"}, {73, "ta"}, {74, "te"}, {75, "kn"}, {76, "ml"},  {77, "as"},
    {78, "mr"},  {79, "sa"}, {80, "mn"}, {86, "gl"}, {87, "kok"}, {90, "syr"}, {97, "ne"},
    {101, "div"},
};

// Locale language names that differ from the table's codes.
const primary_t aliases[] = {{20, "nb"}, {20, "nn"}, {13, "iw"}, {33, "in"}};

// Sublanguages that a territory selects; any other territory is the
// default sublanguage 1, no territory the neutral 0.
struct sublanguage_t {
    const char* language;
    const char* territory;
    unsigned sub;
};

const sublanguage_t sublanguages[] = {
    {"zh", "TW", 1}, {"zh", "CN", 2}, {"zh", "HK", 3}, {"zh", "SG", 4}, {"zh", "MO", 5},
    {"es", "ES", 3}, {"es", "MX", 2}, {"es", "AR", 11}, {"pt", "BR", 1}, {"pt", "PT", 2},
    {"en", "US", 1}, {"en", "GB", 2}, {"en", "AU", 3}, {"en", "CA", 4},
};

// Case-sensitive; 0 means unknown, as no entry uses that id.
unsigned primary_from_code(const std::string& code) {
    for (const auto& p : primaries)
        if (code == p.code) return p.id;
    for (const auto& p : aliases)
        if (code == p.code) return p.id;
    return 0;
}

}  // namespace

const char* primary_language_code(unsigned primary) {
    for (const auto& p : primaries)
        if (p.id == primary) return p.code;
    return nullptr;
}

std::uint16_t language_id_from_locale(const std::string& locale) {
    // language[_territory][.codeset][@modifier]
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return language_id_english_us;
    const std::size_t underscore = name.find_first_of("_-");
    const std::string language = name.substr(0, underscore);
    const std::string territory =
        underscore == std::string::npos ? std::string() : name.substr(underscore + 1);
    const unsigned primary = primary_from_code(language);
    if (primary == 0) return 0;
    unsigned sub = territory.empty() ? 0 : 1;
    for (const auto& s : sublanguages)
        if (language == s.language && territory == s.territory) sub = s.sub;
    // "de_AT.UTF-8" gives 7 | (1 << 10) = 1031 by the default sublanguage, "pt_PT" gives 22 | (2
    // << 10) = 2070, and a bare "fr" gives 12.
    return static_cast<std::uint16_t>(primary | (sub << 10));
}

std::uint16_t user_language_id() {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string text = value;
        // LANGUAGE may hold a list, of which only the first entry counts: "de:en" becomes "de",
        // while ":en" becomes empty and the next variable is tried.
        if (std::strcmp(variable, "LANGUAGE") == 0) text = text.substr(0, text.find(':'));
        if (text.empty()) continue;
        // The first variable with text decides, even when its language is unknown and the result
        // is 0.
        return language_id_from_locale(text);
    }
    return language_id_english_us;
}

}  // namespace platform
