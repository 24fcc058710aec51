/*
 * Reads whole numbers from text, bounds them, writes them back and applies single keystrokes to a
 * field. Digits are the ASCII ones throughout. The key handling works only on the number_field_t
 * it is handed: positions are limited to the text first, the key then edits text and insertion
 * point, and the result tells the caller whether it was an editing key.
 */
#include "GUI_wxCommon_include/number_text.h"

#include <wx/defs.h>

#include <algorithm>
#include <climits>

bool parse_number_text(const std::wstring& text, int& out) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == L'-';
    if (negative) i = 1;
    if (i == text.size()) return false;
    // Accumulated towards the sign's side, so INT_MIN reads exactly.
    long long value = 0;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c < L'0' || c > L'9') return false;
        // Growth stops once value exceeds 2147483648, so it can reach at most 21474836489 and a
        // long run of digits cannot overflow. The loop still checks the remaining characters, so
        // "99999999999x" is refused.
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (c - L'0');
    }
    // A magnitude of 2147483648 or more goes straight to INT_MIN, because an int cannot hold that
    // magnitude to negate it.
    if (negative) out = value > static_cast<long long>(INT_MAX) ? INT_MIN : -static_cast<int>(value);
    else out = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    return true;
}

int clamp_number(int& v, int lower, int upper) {
    if (v < lower) {
        v = lower;
        return -1;
    }
    if (v > upper) {
        v = upper;
        return 1;
    }
    return 0;
}

std::wstring digits_only(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        if (c >= L'0' && c <= L'9') out.push_back(c);
    return out;
}

std::wstring number_to_text(int v) { return std::to_wstring(v); }

void number_field_t::limit_positions() {
    const long size = static_cast<long>(text.size());
    // Clamping comes before the swap: in a text of 5 characters, from 9 and to 2 become 5 and 2,
    // then 2 and 5.
    from = std::clamp(from, 0L, size);
    to = std::clamp(to, 0L, size);
    if (from > to) std::swap(from, to);
    insertion = std::clamp(insertion, 0L, size);
}

bool is_passed_number_key(int key_code) {
    switch (key_code) {
    case WXK_TAB:
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
    case WXK_HOME:
    case WXK_END:
    case WXK_LEFT:
    case WXK_RIGHT:
        return true;
    default:
        return false;
    }
}

number_key_enum apply_number_key(number_field_t& field, int key_code, bool replace_all, bool minus_allowed) {
    // The erase and insert calls below index the text with these positions, and one past the end
    // would throw. This happens for unrecognised keys too, so their positions may be adjusted
    // although the text stays as it was.
    field.limit_positions();
    const bool selection = field.from != field.to;
    auto remove_selection = [&field] {
        field.text.erase(static_cast<std::size_t>(field.from), static_cast<std::size_t>(field.to - field.from));
        field.insertion = field.from;
    };
    // Backspace at the start or delete at the end, with nothing selected, changes no text but
    // still returns number_key_edited.
    if (key_code == number_key_backspace) {
        if (selection) {
            remove_selection();
        } else if (field.insertion > 0) {
            field.text.erase(static_cast<std::size_t>(field.insertion - 1), 1);
            --field.insertion;
        }
    } else if (key_code == number_key_delete) {
        if (selection) remove_selection();
        else if (field.insertion < static_cast<long>(field.text.size()))
            field.text.erase(static_cast<std::size_t>(field.insertion), 1);
    } else if (key_code >= '0' && key_code <= '9') {
        const wchar_t digit = static_cast<wchar_t>(key_code);
        if (replace_all) {
            field.text.assign(1, digit);
            field.insertion = 1;
        } else {
            if (selection) remove_selection();
            field.text.insert(static_cast<std::size_t>(field.insertion), 1, digit);
            ++field.insertion;
        }
    } else if (key_code == '-' && minus_allowed && field.insertion == 0 &&
               (field.text.empty() || field.text[0] != L'-')) {
        field.text.insert(0, 1, L'-');
        field.insertion = 1;
    } else {
        return number_key_other;
    }
    field.from = field.to = field.insertion;
    return number_key_edited;
}
