/*
 * Turns numbers into short display texts using integer arithmetic and string joining, truncating
 * instead of rounding. The time formatters share one pattern: the value -1 is caught first as a
 * special marker, then the sign is written and removed, and the magnitude is split into units. The
 * size formatter builds on the thousands and two-digit formatters. The last two functions work on
 * finished texts, cutting them to a width or adjusting their line ends.
 */
#include "core/common/display_format.h"

#include "core/common/string_utils.h"

namespace Core_Common {
namespace {

const std::wstring day_word = L"day";
const std::wstring hour_word = L"hour";
const std::wstring infinity_sign = L"\u221E";

struct split_seconds {
    std::int64_t days, hours, minutes, seconds;
};

// Expects a value that is not negative, which take_sign ensures. For example 93784 gives 1 day, 2
// hours, 3 minutes and 4 seconds.
split_seconds split_time(std::int64_t s) {
    return {s / 86400, (s % 86400) / 3600, (s % 3600) / 60, s % 60};
}

std::wstring padded(std::int64_t value) {
    return value < 10 ? L"0" + to_wstring(static_cast<long long>(value)) : to_wstring(static_cast<long long>(value));
}

std::wstring clock_text(std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return to_wstring(static_cast<long long>(hours)) + L":" + padded(minutes) + L":" + padded(seconds);
}

// Negative values read as "-" and their magnitude; the magnitude of the
// smallest 64-bit value is not representable, so it is clamped.
std::int64_t take_sign(std::int64_t s, std::wstring& out) {
    if (s >= 0) return s;
    out += L"-";
    return s == INT64_MIN ? INT64_MAX : -s;
}

}  // namespace

std::wstring format_permille(std::int32_t permille) {
    // Without this case the division below would give "100.0%".
    if (permille == 1000) return L"100%";
    return to_wstring(permille / 10) + L"." + to_wstring(permille % 10) + L"%";
}

std::wstring format_thousands(std::uint64_t count) {
    std::wstring text = to_wstring(static_cast<unsigned long long>(count));
    std::size_t left = text.size();
    // Works from the right, so an insertion moves only characters already handled and left stays
    // valid. For 1234567, left goes 7, 4, 1, giving "1234,567" and then "1,234,567".
    while (left > 3) {
        left -= 3;
        text.insert(left, L",");
    }
    return text;
}

std::wstring format_two_digits(std::int64_t value) {
    std::wstring text = to_wstring(static_cast<long long>(value));
    if (text.size() == 1) return L"0" + text;
    if (text.size() > 2) return text.substr(text.size() - 2);
    return text;
}

std::wstring format_size(std::uint64_t bytes) {
    std::wstring text;
    if (bytes < 1024) {
        text = format_thousands(bytes) + L" B";
    } else {
        // GB is the largest unit, so bigger counts just grow more digits in front of it.
        unsigned shift = 30;
        const wchar_t* unit = L" GB";
        if (bytes < (std::uint64_t{1} << 20)) {
            shift = 10, unit = L" KB";
        } else if (bytes < (std::uint64_t{1} << 30)) {
            shift = 20, unit = L" MB";
        }
        const std::wstring whole = format_thousands(bytes >> shift);
        // Multiplying first could overflow for counts above 2^57 bytes; the
        // fraction alone gives the same two truncated decimals.
        const std::uint64_t fraction = bytes & ((std::uint64_t{1} << shift) - 1);
        // The two-digit padding keeps small fractions right: 1075 bytes leave 51, and 51 * 100 >>
        // 10 is 4, so the text is "1.04 KB" and not "1.4 KB".
        const std::wstring decimals = format_two_digits(static_cast<std::int64_t>((fraction * 100) >> shift));
        // Decimals appear only below 1000 units. From there the whole part has a separator and
        // stands alone, as in "1,023 KB".
        text = whole.size() <= 3 ? whole + L"." + decimals + unit : whole + unit;
    }
    // Only the decimals can match, because thousands are separated by commas: 2048 bytes go from
    // "2.00 KB" to "2 KB".
    replace_all(text, std::wstring(L".00"), std::wstring());
    return text;
}

std::wstring format_one_decimal(float value) {
    std::wstring text;
    // The sign is written separately because a whole part of 0 would lose it: -0.5 must give
    // "-0.5".
    if (value < 0) {
        text = L"-";
        value = -value;
    }
    const auto whole = static_cast<long long>(value);
    const auto decimal = static_cast<int>((value - static_cast<float>(whole)) * 10);
    return text + to_wstring(whole) + L"." + to_wstring(decimal);
}

std::wstring format_duration(std::int64_t seconds) {
    // Tested before the sign is removed, so -1 never appears as minus one second, while -2 gives
    // "-0:00:02".
    if (seconds == -1) return L"99:99:99";
    std::wstring text;
    const split_seconds t = split_time(take_sign(seconds, text));
    if (t.days > 0) text += to_wstring(static_cast<long long>(t.days)) + L" " + day_word + L" ";
    return text + clock_text(t.hours, t.minutes, t.seconds);
}

std::wstring format_remaining_time(std::int64_t seconds) {
    if (seconds == -1) return infinity_sign;
    std::wstring text;
    const split_seconds t = split_time(take_sign(seconds, text));
    // The sign is kept, so a large negative value gives a minus before the infinity sign. From one
    // day on, minutes and seconds are left out.
    if (t.days >= 99) return text + infinity_sign;
    if (t.days >= 1) {
        text += to_wstring(static_cast<long long>(t.days)) + L" " + day_word + L" ";
        if (t.hours > 0) text += to_wstring(static_cast<long long>(t.hours)) + L" " + hour_word;
        return text;
    }
    return text + clock_text(t.hours, t.minutes, t.seconds);
}

std::wstring format_hms(std::int64_t seconds) {
    if (seconds == -1) return infinity_sign;
    std::wstring text;
    const std::int64_t s = take_sign(seconds, text);
    const std::int64_t hours = s / 3600;
    if (hours >= 100) return text + infinity_sign;
    // Hours appear only when there are some, while minutes and seconds always take two digits.
    if (hours > 0) text += to_wstring(static_cast<long long>(hours)) + L":";
    return text + padded((s % 3600) / 60) + L":" + padded(s % 60);
}

std::wstring shorten_for_display(const std::wstring& text, std::uint32_t width) {
    const auto char_width = [](wchar_t c) -> std::uint32_t { return (c >= 32 && c <= 126) ? 1 : 2; };
    std::uint64_t total = 0;
    for (wchar_t c : text) total += char_width(c);
    if (total <= width) return text;
    // Three columns are kept for the dots. Five double-width characters at width 8 total 10, so
    // the limit is 5; the sums run 2, 4, 6 and two characters stay, giving a text 7 wide.
    const std::uint32_t limit = width - 3;  // wraps below 3: nothing stops the walk
    std::uint32_t sum = 0;
    std::size_t cut = 0;
    for (; cut < text.size(); ++cut) {
        sum += char_width(text[cut]);
        if (sum > limit) break;
    }
    // For widths 0 to 2 the wrapped limit lets the whole text through the loop, so the cut is set
    // back to 0 and only the dots remain, which are wider than the width asked for.
    if (width < 3) cut = 0;
    return text.substr(0, cut) + L"...";
}

std::wstring to_crlf(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test for i == 0 comes first so that a leading LF does not read before the text.
        // Existing CR LF pairs pass unchanged, so converting a text twice gives the same result.
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
        out += text[i];
    }
    return out;
}

}  // namespace Core_Common
