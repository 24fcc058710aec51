#pragma once
// Makes the program's window texts English for a test whatever the machine's
// locale: the language variables say English and the language table chooses
// its language again on next use.
#include "app/language_table.h"

#include <cstdlib>

namespace qv_test {

inline void use_english() {
    setenv("LANG", "en_US.UTF-8", 1);
    for (const char* name : {"LC_ALL", "LANGUAGE", "LC_MESSAGES"}) unsetenv(name);
    get_language_table().set_language(LanguageTable::lang_none);
}

}  // namespace qv_test
