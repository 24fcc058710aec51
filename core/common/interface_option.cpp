/*
 * Holds options in a vector in the order they were registered and finds them by exact name. Each
 * entry keeps a current value and the default from its first registration, and the type held in
 * the variant decides which getter, setter and XML conversion applies. load and save go through
 * the same Settings element and skip options that are not persisted.
 */
#include "core/common/interface_option.h"

#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"

namespace Core_Common {
namespace {

// The value when both it and the default hold T; null otherwise.
template <class T>
const T* typed_value(const option_entry_t* entry) {
    // Checks both variants, because registering a name again can change the type of the value but
    // not of the default.
    if (!entry || !std::holds_alternative<T>(entry->default_value)) return nullptr;
    return std::get_if<T>(&entry->value);
}

}  // namespace

// The pointer refers into entries_, so it is good only until register_value appends another entry.
option_entry_t* InterfaceOption::find(const std::wstring& name) {
    for (option_entry_t& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

const option_entry_t* InterfaceOption::find(const std::wstring& name) const {
    for (const option_entry_t& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

void InterfaceOption::register_value(const std::wstring& name, option_value_t value,
                                     const std::wstring& description, bool persist) {
    if (option_entry_t* existing = find(name)) {
        // May switch the type: an option first registered as 5 and then as a text keeps the
        // default 5, and from then on get_string gives "" and get_int64 gives 0.
        existing->value = std::move(value);
        existing->description = description;
        return;
    }
    option_entry_t entry;
    entry.name = name;
    // Copied here because the next line moves from the parameter.
    entry.value = value;
    entry.default_value = std::move(value);
    entry.description = description;
    entry.persist = persist;
    entries_.push_back(std::move(entry));
}

void InterfaceOption::register_option(const std::wstring& name, const std::wstring& default_value,
                                      const std::wstring& description, bool persist) {
    register_value(name, default_value, description, persist);
}

void InterfaceOption::register_option(const std::wstring& name, std::int64_t default_value,
                                      const std::wstring& description, bool persist) {
    register_value(name, default_value, description, persist);
}

void InterfaceOption::set_string(const std::wstring& name, const std::wstring& value) {
    option_entry_t* e = find(name);
    // Looks at the current value's type alone, unlike the getters, which also ask for a matching
    // default.
    if (e && std::holds_alternative<std::wstring>(e->value)) e->value = value;
}

void InterfaceOption::set_int64(const std::wstring& name, std::int64_t value) {
    option_entry_t* e = find(name);
    if (e && std::holds_alternative<std::int64_t>(e->value)) e->value = value;
}

std::wstring InterfaceOption::get_string(const std::wstring& name) const {
    const std::wstring* v = typed_value<std::wstring>(find(name));
    return v ? *v : std::wstring();
}

std::int64_t InterfaceOption::get_int64(const std::wstring& name) const {
    const std::int64_t* v = typed_value<std::int64_t>(find(name));
    return v ? *v : 0;
}

std::wstring InterfaceOption::get_string_default(const std::wstring& name) const {
    const option_entry_t* e = find(name);
    // The current value must be a text too, although only the default is returned.
    if (!typed_value<std::wstring>(e)) return {};
    return std::get<std::wstring>(e->default_value);
}

bool InterfaceOption::load(const std::wstring& path) {
    xml_node_t root;
    // Both early returns come before the loop, so a failed load has not touched an entry.
    if (!root.load_file(path)) return false;
    const xml_node_t* settings = root.find_child_const(L"Settings");
    if (!settings) return false;
    for (option_entry_t& e : entries_) {
        if (!e.persist) continue;
        const xml_node_t* node = settings->find_child_const(e.name);
        // An option absent from the file keeps its current value and is not reset to its default.
        if (!node) continue;
        // The type held now decides how the text is read; the file itself carries no type.
        if (std::holds_alternative<std::wstring>(e.value)) {
            e.value = node->text();
        } else {
            // No number in the text gives 0, not the default.
            e.value = extract_number_i64(node->utf8_text);
        }
    }
    return true;
}

bool InterfaceOption::save(const std::wstring& path, const std::wstring& root_name, bool skip_defaults) const {
    // The whole text is built in memory before write_file is called.
    return write_file(path, false, to_text(root_name, skip_defaults));
}

std::string InterfaceOption::to_text(const std::wstring& root_name, bool skip_defaults) const {
    xml_node_t root;
    root.name = root_name;
    xml_node_t* settings = root.add_child(L"Settings");
    for (const option_entry_t& e : entries_) {
        if (!e.persist) continue;
        // Variants of different types compare unequal, so a value whose type has changed is
        // written as well. With a default of 5, a value of 5 is left out and 7 is written. Loading
        // such a file does not bring back the defaults it left out.
        if (skip_defaults && e.value == e.default_value) continue;
        xml_node_t* node = settings->add_child(e.name);
        node->set_attribute(L"description", e.description);
        if (const std::wstring* text = std::get_if<std::wstring>(&e.value)) {
            node->set_text(*text);
        } else {
            // The variant has only two alternatives, so what is not a text here is an integer and
            // std::get cannot throw.
            node->set_text(to_wstring(static_cast<long long>(std::get<std::int64_t>(e.value))));
        }
    }
    std::string text;
    root.to_string(text, true);
    return text;
}

}  // namespace Core_Common
