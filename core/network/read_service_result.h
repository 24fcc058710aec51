#pragma once
// The result head of a service's XML reply.
#include "core/common/service_result.h"

namespace Core_Common {
class xml_node_t;
}

namespace Core_SOAPClient {

// The element's "result" attribute names the code (an unknown name gives 4,
// protocol error) and "result_message" the message; an element without
// "result" gives {0, empty message}.
Core_Common::service_error_t read_service_result(const Core_Common::xml_node_t& node);

}  // namespace Core_SOAPClient
