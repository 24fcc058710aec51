/*
 * Builds, seals and opens the XML documents exchanged with the services. A request is made by
 * p2sp_build_request, filled in by the caller at the returned node and then sealed; a reply passes
 * through p2sp_open_reply, which reports a failed step through the head and a null node.
 */
#include "core/services/p2sp_envelope.h"

#include "core/common/core_globals.h"
#include "core/common/system_info.h"
#include "core/common/xml_node.h"
#include "core/network/read_service_result.h"
#include "core/network/service_body.h"

namespace Core_P2SPClient {
namespace {

// Returns null so that a failing step can fill the head and leave in one statement.
Core_Common::xml_node_t* refuse(Core_Common::service_error_t& head, const wchar_t* message) {
    head.code = Core_Common::SERVICE_PROTOCOL_ERROR;
    head.message = message;
    return nullptr;
}

}  // namespace

Core_Common::xml_node_t* p2sp_build_request(Core_Common::xml_node_t& root,
                                            const std::vector<std::wstring>& element_path) {
    root.clear();
    root.name = L"Quillmar";
    Core_Common::xml_node_t* node = &root;
    // Each name becomes a child of the one before: {"A", "B"} gives Quillmar/A/B. With an empty
    // path the attributes land on the root itself.
    for (const auto& name : element_path) node = node->add_child(name);
    const auto& globals = Core_Common::core_globals;
    Core_Common::xml_set_uint(*node, L"version_major", globals.client_version_major);
    Core_Common::xml_set_uint(*node, L"version_minor", globals.client_version_minor);
    node->set_attribute(L"language", globals.language);
    node->set_attribute_ansi(L"system_language", Core_Common::get_ui_language());
    return node;
}

bool p2sp_seal(const Core_Common::xml_node_t& root, const std::string& key, Core_Common::vector_buffer& body) {
    return Core_SOAPClient::seal_service_body(root, key, body);
}

Core_Common::xml_node_t* p2sp_open_reply(const Core_Common::vector_buffer& body, const std::string& key,
                                         const std::wstring& reply_path, Core_Common::xml_node_t& document,
                                         Core_Common::service_error_t& head) {
    switch (Core_SOAPClient::open_service_body(body, key, document)) {
        case Core_SOAPClient::service_body_decrypt_failed: return refuse(head, L"AESDecrypt Failed.");
        case Core_SOAPClient::service_body_gunzip_failed: return refuse(head, L"GUNZIP Failed.");
        case Core_SOAPClient::service_body_xml_failed: return refuse(head, L"Invalid XML document.");
        case Core_SOAPClient::service_body_ok: break;
    }
    // The returned node lies inside `document`, so the caller must keep that alive while using it.
    Core_Common::xml_node_t* node = document.find_path(reply_path);
    if (!node) return refuse(head, L"Invalid XML node.");
    // Replaces the caller's head. A non-null return means only that the reply could be read; the
    // service's own result may still be a failure, so the head must be checked too.
    head = Core_SOAPClient::read_service_result(*node);
    return node;
}

}  // namespace Core_P2SPClient
