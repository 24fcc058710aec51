/*
 * Turns the result attributes of a reply element into a service error, where a missing result
 * attribute means success and a missing message does not matter.
 */
#include "core/network/read_service_result.h"

#include "core/common/xml_node.h"

namespace Core_SOAPClient {

Core_Common::service_error_t read_service_result(const Core_Common::xml_node_t& node) {
    std::string result;
    if (!node.get_attribute_ansi(L"result", result)) return {};
    std::wstring message;
    node.get_attribute(L"result_message", message);
    return Core_Common::service_error_t(result, message);
}

}  // namespace Core_SOAPClient
