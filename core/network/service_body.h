#pragma once
// The sealed bodies of the calls to the maker's information services: an XML
// document written unindented as UTF-8, gzip-compressed, then enciphered in
// place with the service's text key (Core_Common::encrypt_buffer_with_password).
// Replies are opened in the reverse order. Stateless; any thread.
#include "core/common/vector_buffer.h"

#include <string>

namespace Core_Common {
class xml_node_t;
}

namespace Core_SOAPClient {

// How far opening a body got.
enum service_body_stage_enum {
    service_body_ok = 0,
    service_body_decrypt_failed = 1,
    service_body_gunzip_failed = 2,
    service_body_xml_failed = 3,
};

// The request body of `root`; false (and `body` empty) when compressing or
// enciphering failed.
bool seal_service_body(const Core_Common::xml_node_t& root, const std::string& key, Core_Common::vector_buffer& body);

// Deciphers and inflates `body` into `out`: service_body_ok, or the stage
// that failed (`out` is then unspecified). Inflating is bounded by the
// compression helpers' own limit.
service_body_stage_enum unseal_service_bytes(const Core_Common::vector_buffer& body, const std::string& key,
                                             Core_Common::vector_buffer& out);

// unseal_service_bytes, then the XML document into `document` (emptied first).
service_body_stage_enum open_service_body(const Core_Common::vector_buffer& body, const std::string& key,
                                          Core_Common::xml_node_t& document);

}  // namespace Core_SOAPClient
