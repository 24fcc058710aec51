#pragma once
// Outcome of a call to the maker's information services: the result code
// the service named, and its message.
#include <string>

namespace Core_Common {

enum service_result_enum {
    SERVICE_OK = 0,
    SERVICE_MAINTENANCE = 1,
    SERVICE_BUSY = 2,
    SERVICE_CONNECT_FAILED = 3,
    SERVICE_PROTOCOL_ERROR = 4,
    SERVICE_EXCEPTION = 5,
    SERVICE_NO_RECORD = 6,
    SERVICE_SITE_AUTH_FAILED = 7,
    SERVICE_USERNAME_INVALID = 8,
    SERVICE_USERNAME_EXISTED = 9,
    SERVICE_EMAIL_INVALID = 10,
    SERVICE_EMAIL_EXISTED = 11,
    SERVICE_PASSWORD_INVALID = 12,
    SERVICE_INVALID_PASSWORD = 13,
    SERVICE_INVALID_SECURITY_ANSWER = 14,
    SERVICE_INVALID_VERIFICATION_STRING = 15,
    SERVICE_GENERATED_RECENTLY = 16,
    SERVICE_INVALID_PASSWORD_NEED_VALIDATECODE = 17,
    SERVICE_NEED_VALIDATECODE = 18,
    SERVICE_OUT_OF_DATE = 19,
    SERVICE_INVALID_SESSION = 20,
    SERVICE_POLICY = 21,
    SERVICE_SUPERVISE = 22,
    SERVICE_ACCESS_DENIED = 23,
};

struct service_error_t {
    int code = SERVICE_OK;
    std::wstring message;

    service_error_t() = default;
    // A name the table does not know (the empty name too) reads as
    // "PROTOCOL_ERROR".
    service_error_t(const std::string& result_name, const std::wstring& message_text);
    service_error_t(const service_error_t&) = default;
    service_error_t& operator=(const service_error_t&) = default;
};

// Fills the code/name table; runs during static initialisation, may be
// called again harmlessly.
void init_service_result_codes();
void register_service_result(int code, const std::string& name);

// The name of a code; the empty text for a code not in the table.
std::string service_result_name(int code);
// The code of a name; false when the table does not know it.
bool service_result_code(const std::string& name, int& code);

}  // namespace Core_Common
