// Reading, bounding and editing numbers the way the number-entry controls
// do, without any window.
#include "GUI_wxCommon_include/number_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Accepted text is one optional minus followed by plain ASCII digits and nothing else. A plus, a
// blank or a unit refuses the whole text instead of reading its leading digits, and a refusal must
// leave the caller's number as it was.
TEST(NumberText, ReadsOnlyWholeNumbersAndSaturatesLongOnes) {
    struct case_t {
        std::wstring text;
        bool reads;
        int value;
    };
    // Leading zeros stay decimal, so "0070" gives 70 and not an octal value. A number past either
    // limit still counts as read and takes that limit: 2147483648 gives INT_MAX.
    const std::vector<case_t> cases = {
        {L"0", true, 0},
        {L"0070", true, 70},
        {L"-15", true, -15},
        {L"2147483647", true, INT_MAX},
        {L"2147483648", true, INT_MAX},
        {L"99999999999999999999999999999999999999", true, INT_MAX},  // no wrap-around
        {L"-2147483648", true, INT_MIN},
        {L"-2147483649", true, INT_MIN},
        {L"-99999999999999999999999999999999999999", true, INT_MIN},
        {L"", false, 42},
        {L"-", false, 42},
        {L"--1", false, 42},
        {L"+1", false, 42},
        {L" 1", false, 42},
        {L"1 ", false, 42},
        {L"12kB/s", false, 42},
        {L"no limit", false, 42},
        {L"\u0661\u0662", false, 42},  // digits of another script
    };
    for (const case_t& c : cases) {
        // No accepted row yields 42, so a refused text that still wrote to the number would show.
        int value = 42;
        EXPECT_EQ(parse_number_text(c.text, value), c.reads) << c.text.size();
        EXPECT_EQ(value, c.value) << c.text.size();
    }
}

// The number is changed in place, and the result tells what happened: -1 when raised to the lower
// limit, 1 when lowered to the upper one, 0 when left alone.
TEST(NumberText, ClampingSaysWhichLimitWasTaken) {
    int v = 3;
    EXPECT_EQ(clamp_number(v, 5, 9999), -1);
    EXPECT_EQ(v, 5);
    v = 600;
    EXPECT_EQ(clamp_number(v, 0, 500), 1);
    EXPECT_EQ(v, 500);
    // Comparing by subtraction would overflow here, since INT_MIN - 10 does not fit an int.
    v = INT_MIN;
    EXPECT_EQ(clamp_number(v, -10, 10), -1);
    EXPECT_EQ(v, -10);
    // Both limits belong to the range: 0 and 500 come back unchanged with result 0.
    for (int inside : {0, 250, 500}) {
        v = inside;
        EXPECT_EQ(clamp_number(v, 0, 500), 0);
        EXPECT_EQ(v, inside);
    }
    v = 7;  // limits the wrong way round still give one of them
    // 7 is below 10 and also above 5. The answer -1 with 10 shows that the lower limit wins and
    // the upper one is not applied afterwards.
    EXPECT_EQ(clamp_number(v, 10, 5), -1);
    EXPECT_EQ(v, 10);
}

TEST(NumberText, DigitsOnlyAndDecimalText) {
    EXPECT_EQ(digits_only(L"a1b2"), L"12");
    // The sign goes the same way as blanks and commas, so "-3 4,5" becomes 345 and not a negative
    // number.
    EXPECT_EQ(digits_only(L"-3 4,5\u0661"), L"345");
    EXPECT_EQ(digits_only(L""), L"");
    EXPECT_EQ(digits_only(L"abc"), L"");
    // INT_MIN is spelled as a subtraction because 2147483648 does not fit an int literal. It also
    // has no positive int counterpart, so negating it before writing the digits would overflow.
    EXPECT_EQ(number_to_text(-2147483647 - 1), L"-2147483648");
    EXPECT_EQ(number_to_text(70), L"70");
}

// Each row is one key press on a field: the text, selection and cursor before it, then the
// expected result, text and cursor.
TEST(NumberText, KeysEditTheField) {
    struct case_t {
        const char* what;
        std::wstring text;
        // Equal from and to mean that nothing is selected. They may come in either order: 4 and 1
        // select the same characters as 1 and 4.
        long from, to, insertion;
        int key;
        // With replace_all a digit discards the whole text wherever the cursor stands, so a word
        // such as "no limit" turns into "7".
        bool replace_all, minus_allowed;
        number_key_enum result;
        std::wstring after;
        long insertion_after;
    };
    // With 1 to 3 selected in "1234", typing 9 drops "23" and gives "194" with the cursor at 2.
    // Positions past the end are pulled back to it: 9 in "12" acts as 2. A backspace at the start
    // or a delete at the end changes nothing yet still reports an edit, while number_key_other is
    // for keys the field does not take.
    const std::vector<case_t> cases = {
        {"digit inserted", L"15", 1, 1, 1, '0', false, false, number_key_edited, L"105", 2},
        {"digit at the end", L"7", 1, 1, 1, '0', false, false, number_key_edited, L"70", 2},
        {"digit replaces the selection", L"1234", 1, 3, 3, '9', false, false, number_key_edited, L"194", 2},
        {"digit over a word", L"no limit", 3, 3, 3, '7', true, false, number_key_edited, L"7", 1},
        {"backspace", L"123", 2, 2, 2, number_key_backspace, false, false, number_key_edited, L"13", 1},
        {"backspace at the start", L"123", 0, 0, 0, number_key_backspace, false, false, number_key_edited, L"123", 0},
        {"backspace on a selection", L"12345", 1, 4, 4, number_key_backspace, false, false, number_key_edited, L"15",
         1},
        {"delete", L"123", 0, 0, 0, number_key_delete, false, false, number_key_edited, L"23", 0},
        {"delete at the end", L"123", 3, 3, 3, number_key_delete, false, false, number_key_edited, L"123", 3},
        {"delete on a reversed selection", L"12345", 4, 1, 1, number_key_delete, false, false, number_key_edited,
         L"15", 1},
        {"positions past the end", L"12", 9, 9, 9, '3', false, false, number_key_edited, L"123", 3},
        {"minus at the start", L"5", 0, 0, 0, '-', false, true, number_key_edited, L"-5", 1},
        {"minus not allowed", L"5", 0, 0, 0, '-', false, false, number_key_other, L"5", 0},
        {"minus not at the start", L"5", 1, 1, 1, '-', false, true, number_key_other, L"5", 1},
        {"second minus", L"-5", 0, 0, 0, '-', false, true, number_key_other, L"-5", 0},
        {"letter", L"5", 1, 1, 1, 'a', false, true, number_key_other, L"5", 1},
        {"point", L"5", 1, 1, 1, '.', false, true, number_key_other, L"5", 1},
    };
    for (const case_t& c : cases) {
        number_field_t field;
        field.text = c.text;
        field.from = c.from;
        field.to = c.to;
        field.insertion = c.insertion;
        EXPECT_EQ(apply_number_key(field, c.key, c.replace_all, c.minus_allowed), c.result) << c.what;
        // Text and cursor are compared for refused keys too, since those must leave the field
        // untouched.
        EXPECT_EQ(field.text, c.after) << c.what;
        EXPECT_EQ(field.insertion, c.insertion_after) << c.what;
    }
}

}  // namespace
