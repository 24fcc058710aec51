/*
 * Turns failures into Boost system_category error codes and exceptions. Both throwing functions
 * end in throw_system_error, and errno is read in last_error_value, which must follow the failed
 * call directly, as later library calls may change errno.
 */
#include "core/common/system_errors.h"

#include <boost/system/system_error.hpp>

#include <cerrno>

namespace Core_Common {

int errno_from_windows_error(std::uint32_t code) {
    switch (code) {
        case win_error_file_not_found: return ENOENT;
        case win_error_handle_disk_full: return EDQUOT;
        case win_error_disk_full: return ENOSPC;
        case win_error_request_aborted: return ECANCELED;
        case win_error_commitment_limit: return ENOMEM;
        case win_error_timed_out: return ETIMEDOUT;
        default: return static_cast<int>(code);
    }
}

boost::system::error_code system_error_code(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

int last_error_value() {
    const int value = errno;
    // A zero errno would make an error code that tests as success, so a known failure becomes EIO.
    return value != 0 ? value : EIO;
}

boost::system::error_code last_error_code() { return system_error_code(last_error_value()); }

void throw_system_error(int value) {
    throw boost::system::system_error(system_error_code(value != 0 ? value : EIO));
}

void throw_last_error() { throw_system_error(last_error_value()); }

bool is_disk_full_error(const boost::system::error_code& code) {
    // The category is compared too, because the same number can mean something else in another
    // category.
    return code.category() == boost::system::system_category() &&
           (code.value() == ENOSPC || code.value() == EDQUOT);
}

}  // namespace Core_Common
