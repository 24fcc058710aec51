/*
 * Keeps the whole parsed document and flattens one language of it at a time into a key-to-text
 * map. set_language rebuilds that map from the tree, so switching needs no second read of the
 * resource, and lookup searches only the map, choosing a language first if none is set.
 */
#include "app/language_table.h"

#include "core/common/load_resource.h"
#include "platform/user_language.h"

namespace {

struct language_t {
    const wchar_t* element;
    const wchar_t* english_name;
    const wchar_t* own_name;
};

// Rows follow the language codes, since find_language reads row code - 1: lang_en_us (3) is row 2.
constexpr language_t languages[] = {
    {L"zh_cn", L"Chinese (Simplified)", L"简体中文"},
    {L"zh_tw", L"Chinese (Traditional)", L"繁體中文"},
    {L"en_us", L"English", L"English"},
    {L"es_es", L"Spanish", L"Español"},
};

const language_t* find_language(int code) {
    if (code < LanguageTable::lang_zh_cn || code > LanguageTable::lang_es_es) return nullptr;
    return &languages[code - 1];
}

}  // namespace

LanguageTable::LanguageTable() {
    std::string document;
    loaded_ = Core_Common::load_resource(nullptr, 109, "XML", document);
    if (loaded_) root_.parse_string(document);
}

LanguageTable::LanguageTable(bool loaded, const std::string& document) : loaded_(loaded) {
    if (loaded_) root_.parse_string(document);
}

// 0x0804 has primary language 4 and sublanguage bits 0x0800, giving lang_zh_cn; 0x0404 has 0x0400
// there, giving lang_zh_tw.
int LanguageTable::code_from_lang_id(unsigned lang_id) {
    switch (lang_id & 0x3FF) {
        case 4:  // Chinese: only the simplified sublanguage reads simplified
            return (lang_id & 0xFC00) == 0x0800 ? lang_zh_cn : lang_zh_tw;
        case 10:
            return lang_es_es;
        default:
            return lang_en_us;
    }
}

void LanguageTable::set_language(int code) {
    if (code == lang_none) code = code_from_lang_id(platform::user_language_id());
    language_ = code;
    // Cleared before the code is checked, so an unknown code leaves no texts and each lookup
    // answers with its key.
    texts_.clear();
    const language_t* language = find_language(code);
    if (!language) return;
    for (const Core_Common::xml_node_t* entry : root_.children) {
        if (const Core_Common::xml_node_t* text = entry->find_child_const(language->element))
            texts_[entry->name] = text->text();
    }
}

std::wstring LanguageTable::lookup(const std::wstring& key) {
    if (!loaded_) return key;
    // Happens once: set_language turns lang_none into a real code, so later lookups skip it.
    if (language_ == lang_none) set_language(lang_none);
    auto it = texts_.find(key);
    return it == texts_.end() ? key : it->second;
}

std::wstring LanguageTable::language_id() const {
    const language_t* language = find_language(language_);
    return language ? language->element : L"";
}

std::wstring LanguageTable::language_name(int code) {
    const language_t* language = find_language(code);
    if (!language) return {};
    return *language->own_name ? language->own_name : language->english_name;
}

LanguageTable& get_language_table() {
    static LanguageTable table;
    return table;
}

std::wstring language_text(const std::wstring& key) { return get_language_table().lookup(key); }
