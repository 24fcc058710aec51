#pragma once
// The part of the number-entry controls that needs no window: reading,
// bounding and writing whole numbers, and the edits that typed keys make to
// the digits of a field.
#include <string>

// Exactly an optional '-' and one or more ASCII digits. A value beyond the
// int range is cut to INT_MAX or INT_MIN (a long run of digits reads as a
// very large number, never as a wrapped one). False, out untouched, for
// anything else (empty text, blanks, letters, a lone '-').
bool parse_number_text(const std::wstring& text, int& out);

// v below lower becomes lower (-1), above upper becomes upper (1); 0 when it
// was inside. Checked in that order, so limits given the wrong way round
// still give one of them.
int clamp_number(int& v, int lower, int upper);

// The decimal digits of text in their order; every other character dropped.
std::wstring digits_only(const std::wstring& text);

// Decimal, as "%d".
std::wstring number_to_text(int v);

// A number field while a key is applied: its text (without any suffix), the
// selection [from, to) (from == to: none) and the insertion point.
struct number_field_t {
    std::wstring text;
    long from = 0;
    long to = 0;
    long insertion = 0;

    // Brings selection and insertion point inside the text, selection in
    // order.
    void limit_positions();
};

enum number_key_enum {
    number_key_other = 0,  // not an editing key: the field is untouched
    number_key_edited = 1,  // backspace, delete, a digit or an accepted '-'
};

// Character codes of the keys the fields edit themselves (the toolkit's own
// codes for them).
constexpr int number_key_backspace = 8;
constexpr int number_key_delete = 127;

// Keys a number field leaves to its text field unchanged: tab, enter, home,
// end, left and right.
bool is_passed_number_key(int key_code);

// Backspace and delete remove the selection, or the character before or at
// the insertion point; a digit replaces the selection or is inserted, and
// the insertion point moves past it. With replace_all a digit becomes the
// whole text (the field showed a word in place of its number). '-' is
// inserted only when minus_allowed, the insertion point is at the start and
// the text does not begin with '-' already; otherwise it is no edit.
number_key_enum apply_number_key(number_field_t& field, int key_code, bool replace_all, bool minus_allowed);
