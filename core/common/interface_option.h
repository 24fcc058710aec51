#pragma once
// A small named-value store that settings classes inherit: each option is
// registered once with its default, read and changed by name, and loaded
// from or saved to an XML file of the form
//   <Root><Settings><Name description="...">value</Name>...</Settings></Root>
// Options are texts or 64-bit integers; the type of an option is the type of
// the value it holds. Used from the GUI thread only.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Core_Common {

using option_value_t = std::variant<std::wstring, std::int64_t>;

struct option_entry_t {
    std::wstring name;
    option_value_t value;
    option_value_t default_value;
    std::wstring description;
    bool persist = false;
};

class InterfaceOption {
public:
    InterfaceOption() = default;
    virtual ~InterfaceOption() = default;

    // A new name appends an entry whose value and default are default_value.
    // An existing name takes default_value as its value and the new
    // description; its first default and its persist flag stay.
    void register_option(const std::wstring& name, const std::wstring& default_value,
                         const std::wstring& description, bool persist);
    void register_option(const std::wstring& name, std::int64_t default_value,
                         const std::wstring& description, bool persist);

    // Stored only when the option exists and holds that type now.
    void set_string(const std::wstring& name, const std::wstring& value);
    void set_int64(const std::wstring& name, std::int64_t value);
    // "" or 0 when the option is missing, holds the other type, or its
    // default is of another type than its value.
    std::wstring get_string(const std::wstring& name) const;
    std::int64_t get_int64(const std::wstring& name) const;
    std::wstring get_string_default(const std::wstring& name) const;

    // Values of persisted options found under root/"Settings" replace the
    // current ones; false, nothing changed, for a missing, malformed or
    // "Settings"-less file.
    bool load(const std::wstring& path);
    // Writes every persisted option (only those that differ from their
    // default with skip_defaults) under root_name/"Settings". The folder must
    // exist.
    bool save(const std::wstring& path, const std::wstring& root_name, bool skip_defaults) const;
    // The bytes save writes, for a caller that writes them elsewhere.
    std::string to_text(const std::wstring& root_name, bool skip_defaults) const;

    const std::vector<option_entry_t>& entries() const { return entries_; }

private:
    option_entry_t* find(const std::wstring& name);
    const option_entry_t* find(const std::wstring& name) const;
    void register_value(const std::wstring& name, option_value_t value, const std::wstring& description,
                        bool persist);

    std::vector<option_entry_t> entries_;
};

}  // namespace Core_Common
