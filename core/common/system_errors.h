#pragma once
// System error codes as the core raises and reports them: errno values in
// boost's system category, and the few Windows codes that the core's own
// rules name, mapped onto their errno counterparts.
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace Core_Common {

// Windows error codes that carry meaning in the core's rules.
constexpr std::uint32_t win_error_file_not_found = 2;
constexpr std::uint32_t win_error_handle_disk_full = 39;
constexpr std::uint32_t win_error_disk_full = 112;
constexpr std::uint32_t win_error_request_aborted = 1235;
constexpr std::uint32_t win_error_commitment_limit = 1455;
constexpr std::uint32_t win_error_timed_out = 10060;

// The errno value for one of the codes above: 2 ENOENT, 39 EDQUOT,
// 112 ENOSPC, 1235 ECANCELED, 1455 ENOMEM, 10060 ETIMEDOUT. Any other value
// is returned unchanged.
int errno_from_windows_error(std::uint32_t code);

boost::system::error_code system_error_code(int value);
// The thread's errno, or EIO when it holds 0: a failure never reads as success.
int last_error_value();
boost::system::error_code last_error_code();

// Raise boost::system::system_error with an empty message.
[[noreturn]] void throw_system_error(int value);
[[noreturn]] void throw_last_error();

// Out of space on the volume or over the user's quota (Windows 112 and 39).
bool is_disk_full_error(const boost::system::error_code& code);

}  // namespace Core_Common
