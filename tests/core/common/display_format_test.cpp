/*
 * Pins the text that the display helpers produce for sizes, numbers, times, shortened strings and
 * line ends. Each helper is called on its own with values on both sides of a boundary. Fractions
 * are cut and not rounded, so a value never looks larger than it is.
 */
#include "core/common/display_format.h"

#include <gtest/gtest.h>

namespace cc = Core_Common;

namespace {

TEST(FormatSize, UnitsTruncatedDecimalsAndSeparators) {
    struct Case {
        std::uint64_t bytes;
        const wchar_t* text;
    };
    // 1034 bytes are 1.009 KB; cut to two decimals that is 1.00, and zero decimals are left out.
    // The decimals also go once the number reaches 1,000: 1048575 bytes are 1023.99 KB but show as
    // 1,023. GB is the largest unit, so 2^40 bytes stay 1,024 GB.
    const Case cases[] = {
        {0, L"0 B"},
        {1023, L"1,023 B"},
        {1024, L"1 KB"},
        {1034, L"1 KB"},
        {1536, L"1.50 KB"},
        {1047552, L"1,023 KB"},
        {1048575, L"1,023 KB"},
        {1048576, L"1 MB"},
        {1048575999, L"999.99 MB"},
        {10ULL << 30, L"10 GB"},
        {1ULL << 40, L"1,024 GB"},
        {UINT64_MAX, L"17,179,869,183 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, cc::format_size(c.bytes)) << c.bytes;
}

TEST(FormatNumbers, PermilleThousandsDigitsDecimal) {
    EXPECT_EQ(L"100%", cc::format_permille(1000));
    EXPECT_EQ(L"99.9%", cc::format_permille(999));
    EXPECT_EQ(L"45.7%", cc::format_permille(457));
    EXPECT_EQ(L"0.5%", cc::format_permille(5));
    EXPECT_EQ(L"0.0%", cc::format_permille(0));
    EXPECT_EQ(L"1,234,567", cc::format_thousands(1234567));
    EXPECT_EQ(L"999", cc::format_thousands(999));
    EXPECT_EQ(L"1,000", cc::format_thousands(1000));
    EXPECT_EQ(L"07", cc::format_two_digits(7));
    EXPECT_EQ(L"42", cc::format_two_digits(42));
    // Only the last two digits are kept, so larger values lose their hundreds.
    EXPECT_EQ(L"23", cc::format_two_digits(123));
    // The float nearest to 2.3 lies slightly below it, so cutting after one decimal gives 2.2.
    EXPECT_EQ(L"2.2", cc::format_one_decimal(2.3f));
    EXPECT_EQ(L"2.5", cc::format_one_decimal(2.56f));
    EXPECT_EQ(L"-1.5", cc::format_one_decimal(-1.5f));
}

TEST(FormatTimes, DurationsRemainingAndShort) {
    struct Case {
        std::int64_t s;
        const wchar_t *duration, *remaining, *hms;
    };
    // -1 stands for an unknown time, while other negative values get a minus sign. The remaining
    // time drops minutes from one day on and turns to infinity at 99 days. The hms form has no
    // days: 359999 seconds are 99:59:59, and one second more is already infinity.
    const Case cases[] = {
        {-1, L"99:99:99", L"\u221E", L"\u221E"},
        {59, L"0:00:59", L"0:00:59", L"00:59"},
        {300, L"0:05:00", L"0:05:00", L"05:00"},
        {3661, L"1:01:01", L"1:01:01", L"1:01:01"},
        {86400, L"1 day 0:00:00", L"1 day ", L"24:00:00"},
        {90061, L"1 day 1:01:01", L"1 day 1 hour", L"25:01:01"},
        {-200, L"-0:03:20", L"-0:03:20", L"-03:20"},
        {99 * 86400, L"99 day 0:00:00", L"\u221E", L"\u221E"},
        {-99 * 86400, L"-99 day 0:00:00", L"-\u221E", L"-\u221E"},
        {359999, L"4 day 3:59:59", L"4 day 3 hour", L"99:59:59"},
        {360000, L"4 day 4:00:00", L"4 day 4 hour", L"\u221E"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.duration, cc::format_duration(c.s)) << c.s;
        EXPECT_EQ(c.remaining, cc::format_remaining_time(c.s)) << c.s;
        EXPECT_EQ(c.hms, cc::format_hms(c.s)) << c.s;
    }
}

TEST(ShortenForDisplay, CutsByWidthAndKeepsWhatFits) {
    EXPECT_EQ(L"ab...", cc::shorten_for_display(L"abcdefgh", 5));
    EXPECT_EQ(L"abcde", cc::shorten_for_display(L"abcde", 5));
    const std::wstring wide(6, L'\u4e2d');
    // These characters count as two columns each. The dots take 3 of the 6, and the 3 left hold
    // one character, not two.
    EXPECT_EQ(L"\u4e2d...", cc::shorten_for_display(wide, 6));
    EXPECT_EQ(wide, cc::shorten_for_display(wide, 12));
    // The dots are returned even when they are wider than the limit, so the result can exceed it.
    EXPECT_EQ(L"...", cc::shorten_for_display(L"abcdefgh", 2));
}

TEST(ToCrlf, AddsMissingCarriageReturnsOnly) {
    EXPECT_EQ(L"a\r\nb\r\n", cc::to_crlf(L"a\nb\r\n"));
    EXPECT_EQ(L"a\r\nb", cc::to_crlf(L"a\r\nb"));
    EXPECT_EQ(L"\r\n\r\n", cc::to_crlf(L"\n\n"));
}

}  // namespace
