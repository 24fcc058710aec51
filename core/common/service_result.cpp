/*
 * Maps service result codes to names and back through two tables that are filled once, normally
 * during static initialisation. The lookups trigger the fill themselves as well, which covers a
 * static initialiser elsewhere that asks earlier. The tables have no lock, so registering further
 * results must not overlap with lookups.
 */
#include "core/common/service_result.h"

#include <map>
#include <mutex>

namespace Core_Common {
namespace {

struct result_table {
    std::map<int, std::string> names;
    std::map<std::string, int> codes;
};

// A function-local static is built on first use, so the order of static initialisation does not
// matter.
result_table& table() {
    static result_table t;
    return t;
}

std::once_flag g_filled;

// The filling runs inside call_once, so neither init_service_result_codes nor
// register_service_result may use the lookups, which would enter the same flag again and deadlock.
void fill_once() { std::call_once(g_filled, init_service_result_codes); }

// Filled before main so that readers on any thread find it complete.
const bool g_filled_at_start = (fill_once(), true);

}  // namespace

void register_service_result(int code, const std::string& name) {
    // Each map is overwritten on its own: registering code 2 as "X" renames the code, while "BUSY"
    // still resolves to 2.
    table().names[code] = name;
    table().codes[name] = code;
}

void init_service_result_codes() {
    // The index is the code, so the order must match service_result_enum: "INVALID_PASSWORD"
    // stands at index 13.
    static const char* const names[] = {
        "OK",
        "MAINTENANCE",
        "BUSY",
        "CONNECT_FAILED",
        "PROTOCOL_ERROR",
        "EXCEPTION",
        "NO_RECORD",
        "SITE_AUTH_FAILED",
        "USERNAME_INVALID",
        "USERNAME_EXISTED",
        "EMAIL_INVALID",
        "EMAIL_EXISTED",
        "PASSWORD_INVALID",
        "INVALID_PASSWORD",
        "INVALID_SECURITY_ANSWER",
        "INVALID_VERIFICATION_STRING",
        "GENERATED_RECENTLY",
        "INVALID_PASSWORD_NEED_VALIDATECODE",
        "NEED_VALIDATECODE",
        "OUT_OF_DATE",
        "INVALID_SESSION",
        "POLICY",
        "SUPERVISE",
        "ACCESS_DENIED",
    };
    for (int code = 0; code < static_cast<int>(std::size(names)); ++code) register_service_result(code, names[code]);
}

service_error_t::service_error_t(const std::string& result_name, const std::wstring& message_text)
    : code(SERVICE_PROTOCOL_ERROR), message(message_text) {
    int found = 0;
    if (service_result_code(result_name, found)) code = found;
}

std::string service_result_name(int code) {
    fill_once();
    const auto it = table().names.find(code);
    return it == table().names.end() ? std::string() : it->second;
}

bool service_result_code(const std::string& name, int& code) {
    fill_once();
    const auto it = table().codes.find(name);
    if (it == table().codes.end()) return false;
    code = it->second;
    return true;
}

}  // namespace Core_Common
