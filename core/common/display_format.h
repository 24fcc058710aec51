#pragma once
// Short texts for people: progress, sizes, durations, remaining times,
// numbers with separators and texts cut to a display width.
#include <cstdint>
#include <string>

namespace Core_Common {

// 457 -> "45.7%", 1000 -> "100%".
std::wstring format_permille(std::int32_t permille);
// 1536 -> "1.50 KB", 1023 -> "1,023 B"; decimals truncated, ".00" dropped.
std::wstring format_size(std::uint64_t bytes);
// 1234567 -> "1,234,567".
std::wstring format_thousands(std::uint64_t count);
// The last two digits, padded to two: 7 -> "07", 123 -> "23".
std::wstring format_two_digits(std::int64_t value);
// Truncated to one decimal: 2.56f -> "2.5".
std::wstring format_one_decimal(float value);
// 90061 -> "1 day 1:01:01"; -1 -> "99:99:99".
std::wstring format_duration(std::int64_t seconds);
// 90061 -> "1 day 1 hour"; -1 or 99 days and more -> "∞".
std::wstring format_remaining_time(std::int64_t seconds);
// 59 -> "00:59", 3661 -> "1:01:01"; 100 hours and more -> "∞".
std::wstring format_hms(std::int64_t seconds);
// ASCII printable characters count 1, every other character 2; a text wider
// than `width` is cut and ends in "...".
std::wstring shorten_for_display(const std::wstring& text, std::uint32_t width);
// A CR before every LF that has none.
std::wstring to_crlf(const std::wstring& text);

}  // namespace Core_Common
