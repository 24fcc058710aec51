/*
 * Checks the program's built-in language table through LanguageTable: texts in four languages, the
 * fallback for unknown keys, and how a language is chosen. The expected English texts serve as the
 * reference: English lookups must match them exactly, while the other languages must only have a
 * text of their own with the same placeholders and accelerator marks. Tests that need real texts
 * load the built-in bytes afresh and build their own table, so a language set in one does not
 * reach the next. The process environment is shared, however, so the locale test first clears its
 * variables and puts them back at the end.
 */
#include "app/language_table.h"

#include "core/common/load_resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every key with its English text, as the table stores it (XML escapes read).
const std::vector<std::pair<std::wstring, std::wstring>> english_texts = {
    {L"OK", L"OK"},
    {L"Cancel", L"Cancel"},
    {L"App_Name", L"QuillmarVuru"},
    {L"Main_Title", L"${TASK_TITLE} QuillmarVuru"},
    {L"Main_TitleFormat", L"${PERCENT} - ${TASK_TITLE} QuillmarVuru"},
    {L"Main_Instruction_Format", L"QuillmarVuru is downloading \"${TASK_TITLE}\" to your computer"},
    {L"Main_Prefix_Download_Size", L"Downloaded: "},
    {L"Main_Prefix_Prepare_for_Download", L"Prepare for downloading "},
    {L"Main_DownloadProgress", L"${DOWNLOADED_SIZE} / ${TOTAL_SIZE}"},
    {L"Main_QMIP_DETECTING", L"Checking"},
    {L"Main_Name", L"Name: "},
    {L"Main_SaveFolder", L"Save folder:"},
    {L"Main_DownloadFullVersion", L"Download full version of Quillmar"},
    {L"Main_BeginDownload", L"Download Now!"},
    {L"Main_Install", L"Install"},
    {L"Option_Title", L"Network Setting"},
    {L"Option_GroupSetting", L"Network Setting"},
    {L"Option_ConnectionType", L"Connection Type:"},
    {L"Option_DownloadMaxRate", L"Max Download Rate:"},
    {L"Option_ListenPort", L"Listen Port:"},
    {L"Option_DownloadMatter", L"Click here for help"},
    {L"Option_RateNoLimit", L"No Limit"},
    {L"About_Title", L"QuillmarVuru"},
    {L"About_VERSION_STRING", L"QuillmarVuru v${VERSION}"},
    {L"Menu_Options", L"&Options"},
    {L"Menu_NetSetting", L"Network Setting"},
    {L"Menu_Help", L"&Help"},
    {L"Menu_FAQ", L"FAQ"},
    {L"Menu_About", L"&About QuillmarVuru"},
    {L"Menu_Language", L"&Language"},
    {L"Word_EmptySavePath", L"The save path cannot be empty."},
    {L"Word_QMIP_UNKNOWN", L"Unknown"},
    {L"Word_QMIP_DETECTING", L"Checking"},
    {L"Word_QMIP_LAN", L"Blocked"},
    {L"Word_QMIP_WAN", L"WAN"},
    {L"ExitReminder_Title", L"Exit Dialog"},
    {L"ExitReminder_Clear", L"Clear all downloaded file."},
    {L"ExitReminder_Reserve", L"Save current file for next time"},
    {L"Prompt_BadExecute", L"corrupt execute file."},
    {L"Prompt_AnotherRunning", L"Another program with the same task is running now!"},
    {L"Prompt_InvalidSavePath", L"Invalid Path!"},
    {L"Prompt_TorrentFile", L"Failed to acquire torrent file!"},
    {L"ExitReminder_Question", L"The download is not finished. What should happen to the data downloaded so far?"},
    {L"About_Description", L"Downloads one torrent and keeps it shared while it runs."},
    {L"Prompt_CanNotListenPort", L"Can not listen to port:${PORT_NUM}"},
    // A save folder refused before anything starts, and why a folder could
    // not be made.
    {L"Prompt_RelativeSavePath", L"The save folder must be a full path that starts with /."},
    {L"PathError_NotAFolder", L"A part of the path is a file, not a folder."},
    {L"PathError_NoPermission", L"No permission to create a folder there."},
    {L"PathError_ReadOnly", L"The disk is read-only."},
    {L"PathError_DiskFull", L"The disk is full."},
    {L"PathError_LinkLoop", L"A link in the path leads around in a circle."},
    {L"PathError_NotFound", L"A part of the path does not exist."},
    // A fault of the disk that stopped the download, and how many more
    // files the same work failed on.
    {L"DiskFault_Other", L"the disk reported an error"},
    {L"DiskFault_FileRemoved", L"the file or its folder was removed"},
    {L"DiskFault_ReadOnly", L"the disk is read-only"},
    {L"DiskFault_InputOutput", L"the disk failed to read or write the data (input/output error)"},
    {L"DiskFault_MoreFiles", L"and ${FILE_NUM} more files of the download"},
};

// What a translation keeps of its English text: the placeholders in order
// and the accelerator marks.
std::wstring kept_marks(const std::wstring& text) {
    // One pass from left to right, so the marks come out in text order: "${PERCENT} -
    // ${TASK_TITLE} QuillmarVuru" gives "${PERCENT}${TASK_TITLE}", and "&About QuillmarVuru" gives
    // "&".
    std::wstring marks;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&') marks += L'&';
        // The length runs up to and including the closing brace: for "${PERCENT}" at index 0 the
        // brace is found at 9, so 9 + 1 - 0 = 10 characters are taken. At the last character
        // compare sees just one character and cannot match.
        if (text.compare(i, 2, L"${") == 0) marks += text.substr(i, text.find(L'}', i) + 1 - i);
    }
    return marks;
}

// The load's outcome is not checked here; the size assertion in the first test is what reports a
// table that did not arrive.
std::string built_in_table() {
    std::string bytes;
    Core_Common::load_resource(nullptr, 109, "XML", bytes);
    return bytes;
}

TEST(LanguageTableTest, BuiltInTableIsUtf8WithAByteOrderMarkAndHasEveryKey) {
    const std::string bytes = built_in_table();
    // An assertion that ends the test, because with no bytes each lookup below would fail and bury
    // the real cause.
    ASSERT_GT(bytes.size(), 3u) << "the test program carries the language table";
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");

    LanguageTable table(true, bytes);
    // Relies on the language codes being consecutive from lang_zh_cn to lang_es_es; a language
    // added outside that range would go unchecked.
    for (int code = LanguageTable::lang_zh_cn; code <= LanguageTable::lang_es_es; ++code) {
        table.set_language(code);
        for (const auto& [key, english] : english_texts) {
            // Narrowed character by character for the failure messages, which works because the
            // keys are plain ASCII.
            const std::string name(key.begin(), key.end());
            const std::wstring text = table.lookup(key);
            // English is compared in full and skips the checks below, since the texts of "OK" and
            // "Cancel" equal their keys and would look missing there.
            if (code == LanguageTable::lang_en_us) {
                EXPECT_EQ(text, english) << name;
                continue;
            }
            // A lookup without a text returns the key itself, so equality here means the
            // translation is missing. A translation spelled exactly like its key fails too.
            EXPECT_NE(text, key) << "code " << code << " key " << name;
            EXPECT_FALSE(text.empty());
            // The order counts: a translation that swaps two placeholders fails even though both
            // are present.
            EXPECT_EQ(kept_marks(text), kept_marks(english)) << "code " << code << " key " << name;
        }
    }
    table.set_language(LanguageTable::lang_en_us);
    EXPECT_EQ(table.lookup(L"Main_Instruction_Format"),
              L"QuillmarVuru is downloading \"${TASK_TITLE}\" to your computer");
    EXPECT_EQ(table.lookup(L"Menu_About"), L"&About QuillmarVuru");
    EXPECT_EQ(table.lookup(L"Word_QMIP_UNKNOWN"), L"Unknown");
    table.set_language(LanguageTable::lang_zh_tw);
    EXPECT_EQ(table.lookup(L"Main_TitleFormat"), L"${PERCENT} - ${TASK_TITLE} QuillmarVuru");
}

TEST(LanguageTableTest, KeysFallBackToThemselves) {
    LanguageTable table(true, built_in_table());
    // Set explicitly so that the lookups do not choose a language from the locale of the machine
    // running the test.
    table.set_language(LanguageTable::lang_es_es);
    // Every key has a Spanish text.
    EXPECT_EQ(table.lookup(L"Prompt_BadExecute"), L"El archivo del programa est\u00e1 da\u00f1ado.");
    EXPECT_EQ(table.lookup(L"Prompt_InvalidSavePath"), L"\u00a1Ruta no v\u00e1lida!");
    table.set_language(LanguageTable::lang_en_us);
    EXPECT_EQ(table.lookup(L"Prompt_BadExecute"), L"corrupt execute file.");  // the first of two
    for (const wchar_t* plain : {L"...", L"kb/s", L"C:\\Downloads\\", L""}) EXPECT_EQ(table.lookup(plain), plain);

    LanguageTable missing(false, "");
    EXPECT_EQ(missing.lookup(L"Main_Install"), L"Main_Install");
    // The lookup just above left the language unset, whereas with a loaded table the first lookup
    // chooses one.
    EXPECT_EQ(missing.language(), LanguageTable::lang_none);  // never chosen without a table
    // The text breaks off inside the closing tag of OK and never closes its root element; a lookup
    // must still return the key.
    LanguageTable malformed(true, "<Lauguage><OK><en_us>OK</en_us></OK");
    malformed.set_language(LanguageTable::lang_en_us);
    EXPECT_EQ(malformed.lookup(L"Cancel"), L"Cancel");
}

TEST(LanguageTableTest, LanguageFromTheWindowsLanguageId) {
    struct case_t {
        unsigned lang_id;
        int code;
    };
    // A Windows language id holds the language in its low ten bits and the region above them:
    // 0x0C0A and 0x080A both give 0x0A, Spanish, whatever the region. For Chinese the region
    // decides between the two scripts, and other languages, as well as 0, give English.
    const case_t cases[] = {
        {0x0804, LanguageTable::lang_zh_cn},  // China
        {0x0404, LanguageTable::lang_zh_tw},  // Taiwan
        {0x0C04, LanguageTable::lang_zh_tw},  // Hong Kong
        {0x1004, LanguageTable::lang_zh_tw},  // Singapore
        {0x1404, LanguageTable::lang_zh_tw},  // Macau
        {0x0C0A, LanguageTable::lang_es_es},  // Spain
        {0x080A, LanguageTable::lang_es_es},  // Mexico
        {0x0409, LanguageTable::lang_en_us},
        {0x0407, LanguageTable::lang_en_us},  // German
        {0x0000, LanguageTable::lang_en_us},
    };
    for (const case_t& c : cases) EXPECT_EQ(LanguageTable::code_from_lang_id(c.lang_id), c.code) << c.lang_id;
}

TEST(LanguageTableTest, NamesAndIds) {
    // Written as bare numbers to pin the codes themselves: 1 to 4 are the languages, and the
    // neighbours 0 and 5 have an empty name.
    EXPECT_EQ(LanguageTable::language_name(1), L"\u7b80\u4f53\u4e2d\u6587");
    EXPECT_EQ(LanguageTable::language_name(2), L"\u7e41\u9ad4\u4e2d\u6587");
    EXPECT_EQ(LanguageTable::language_name(3), L"English");
    EXPECT_EQ(LanguageTable::language_name(4), L"Espa\u00f1ol");
    EXPECT_EQ(LanguageTable::language_name(0), L"");
    EXPECT_EQ(LanguageTable::language_name(5), L"");

    LanguageTable table(true, built_in_table());
    // Asking for the id does not choose a language, so it stays empty until set_language is
    // called.
    EXPECT_EQ(table.language_id(), L"");
    // In code order starting at 1, hence the index code - 1 below.
    const wchar_t* ids[] = {L"zh_cn", L"zh_tw", L"en_us", L"es_es"};
    for (int code = 1; code <= 4; ++code) {
        table.set_language(code);
        EXPECT_EQ(table.language_id(), ids[code - 1]);
    }
}

}  // namespace

namespace {

// Restores the locale variables a test changes.
class LocaleEnvironment {
public:
    LocaleEnvironment() {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // An unset variable is kept as nullopt, apart from one set to an empty string.
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~LocaleEnvironment() {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            // A variable that was not set before is removed again rather than left with the test's
            // value.
            if (saved_[i]) setenv(names[i], saved_[i]->c_str(), 1);
            else unsetenv(names[i]);
        }
    }
    static constexpr const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

private:
    // One entry for each of names, in the same order; the destructor pairs them by index.
    std::vector<std::optional<std::string>> saved_;
};

TEST(LanguageTableTest, ChoosesTheLanguageFromTheLocaleVariables) {
    // Declared first, so that the caller's own locale is cleared before any table is used and
    // restored last, even if the test fails.
    LocaleEnvironment restore;
    LanguageTable table(true, built_in_table());
    struct case_t {
        const char* variable;
        const char* value;
        int code;
    };
    const case_t by_lang[] = {
        {"LANG", "zh_HK.UTF-8", LanguageTable::lang_zh_tw}, {"LANG", "zh_SG", LanguageTable::lang_zh_tw},
        {"LANG", "zh_MO.UTF-8", LanguageTable::lang_zh_tw}, {"LANG", "zh_TW.UTF-8", LanguageTable::lang_zh_tw},
        {"LANG", "zh_CN.UTF-8", LanguageTable::lang_zh_cn}, {"LANG", "es_MX.UTF-8", LanguageTable::lang_es_es},
        {"LANG", "C", LanguageTable::lang_en_us},           {"LANG", "de_DE.UTF-8", LanguageTable::lang_en_us},
    };
    for (const case_t& c : by_lang) {
        setenv(c.variable, c.value, 1);
        // Passing lang_none makes the table choose again from the environment at once; without it
        // the choice of the previous case would remain.
        table.set_language(LanguageTable::lang_none);
        EXPECT_EQ(table.language(), c.code) << c.value;
    }
    // LC_ALL over LANG, the first entry of LANGUAGE over both.
    setenv("LANG", "de_DE.UTF-8", 1);
    // German alone would give English, so a Spanish result shows that LC_ALL won over LANG.
    setenv("LC_ALL", "es_ES.UTF-8", 1);
    table.set_language(LanguageTable::lang_none);
    EXPECT_EQ(table.language(), LanguageTable::lang_es_es);
    // LANGUAGE is a colon-separated list. Its first entry, zh_CN, must win over both the es after
    // it and the es_ES in LC_ALL.
    setenv("LANGUAGE", "zh_CN:es", 1);
    table.set_language(LanguageTable::lang_none);
    EXPECT_EQ(table.language(), LanguageTable::lang_zh_cn);
    EXPECT_EQ(table.lookup(L"Main_Install"), L"\u5b89\u88c5");

    // The first lookup chooses the language when none was chosen.
    LanguageTable fresh(true, built_in_table());
    // Reading the language does not trigger the choice; the lookup that follows does, with
    // LANGUAGE still set to "zh_CN:es", hence the Chinese text.
    EXPECT_EQ(fresh.language(), LanguageTable::lang_none);
    EXPECT_EQ(fresh.lookup(L"Main_Install"), L"\u5b89\u88c5");
    EXPECT_EQ(fresh.language(), LanguageTable::lang_zh_cn);
}

}  // namespace
