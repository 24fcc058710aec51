/*
 * Seals an XML document into a request body and opens replies by undoing the same steps backwards,
 * stopping at the first that fails and naming that stage.
 */
#include "core/network/service_body.h"

#include "core/common/compression.h"
#include "core/common/password_cipher.h"
#include "core/common/xml_node.h"

namespace Core_SOAPClient {

bool seal_service_body(const Core_Common::xml_node_t& root, const std::string& key, Core_Common::vector_buffer& body) {
    root.to_buffer(body);
    // Compression has to come first, since enciphered bytes hardly shrink. The second step is
    // skipped when the first fails, and the half-made body is then released.
    if (Core_Common::gzip_buffer(body) && Core_Common::encrypt_buffer_with_password(key, body)) return true;
    Core_Common::buffer_release(body);
    return false;
}

service_body_stage_enum unseal_service_bytes(const Core_Common::vector_buffer& body, const std::string& key,
                                             Core_Common::vector_buffer& out) {
    // Both steps work in place, so they run on a copy and the caller's body stays unchanged.
    out = body;
    if (!Core_Common::decrypt_buffer_with_password(key, out)) return service_body_decrypt_failed;
    if (!Core_Common::gunzip_buffer(out)) return service_body_gunzip_failed;
    return service_body_ok;
}

service_body_stage_enum open_service_body(const Core_Common::vector_buffer& body, const std::string& key,
                                          Core_Common::xml_node_t& document) {
    document.clear();
    Core_Common::vector_buffer data;
    const service_body_stage_enum stage = unseal_service_bytes(body, key, data);
    if (stage != service_body_ok) return stage;
    if (!document.parse_buffer(data)) return service_body_xml_failed;
    return service_body_ok;
}

}  // namespace Core_SOAPClient
