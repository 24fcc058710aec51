#pragma once
// The table of user-visible texts in four languages, stored in the executable
// (resource "XML" 109). A key without a text in the current language is shown
// as the key itself.
#include "core/common/xml_node.h"

#include <map>
#include <string>

class LanguageTable {
public:
    // Language codes.
    enum : int { lang_none = 0, lang_zh_cn = 1, lang_zh_tw = 2, lang_en_us = 3, lang_es_es = 4 };

    // Reads the table from the executable's resource.
    LanguageTable();
    // Reads the table from the given document; `loaded` false stands for a
    // resource that could not be read.
    LanguageTable(bool loaded, const std::string& document);

    // The text of the key in the current language, else the key. The first
    // lookup chooses the language from the user's settings.
    std::wstring lookup(const std::wstring& key);
    // Chooses a language (0: from the user's language) and rebuilds the texts.
    void set_language(int code);
    // The element name of the current language ("zh_cn", "zh_tw", "en_us",
    // "es_es"); empty before one is chosen.
    std::wstring language_id() const;
    int language() const { return language_; }
    bool loaded() const { return loaded_; }

    // The language's own name, or its English name when it has none; empty
    // for an unknown code.
    static std::wstring language_name(int code);
    // The code for a Windows language id (primary language: low 10 bits).
    static int code_from_lang_id(unsigned lang_id);

private:
    Core_Common::xml_node_t root_;
    std::map<std::wstring, std::wstring> texts_;
    int language_ = lang_none;
    bool loaded_ = false;
};

// The process-wide table, loaded on first use.
LanguageTable& get_language_table();

// Shorthand for get_language_table().lookup(key).
std::wstring language_text(const std::wstring& key);
