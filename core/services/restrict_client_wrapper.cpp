/*
 * Asks for a newer restriction policy and turns each outcome into one restrict_result_t for the
 * owner. Replies are handled in an override of callback_received, since their body is unsealed
 * directly and has no common result head; on_reply is left with the calls that failed. Both routes
 * set the mode back to idle before they call the owner, so a query the owner starts from inside
 * its callback keeps its own mode.
 */
#include "core/services/restrict_client_wrapper.h"

#include "core/common/byte_values.h"
#include "core/common/interface_log.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/network/service_body.h"

namespace Core_P2SPClient {
namespace {

// Fills `result` from an opened reply body; false with the head's message
// set when the body does not hold what a policy answer needs.
bool read_policy_answer(const Core_Common::vector_buffer& data, restrict_result_t& result) {
    // Records the failure and returns false, which lets each check below leave the function in one
    // statement.
    auto refuse = [&](const wchar_t* message) {
        result.head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
        result.head.error.message = message;
        return false;
    };
    // Must be tested before the XML parser, which would reject these two bytes. The result keeps
    // has_policy false and an interval of 0, so RestrictClient falls back to its default interval.
    if (data.size() == 2 && data[0] == 'O' && data[1] == 'K') {
        restrict_log("Restrict Server has No New Version Update");
        return true;
    }
    Core_Common::xml_node_t document;
    if (!document.parse_buffer(data)) return refuse(L"Invalid Protocol Data. Assign XML failed.");
    Core_Common::xml_node_t* response = document.find_path(L"/Restrict/Response");
    if (!response) return refuse(L"Invalid Protocol Data. Restrict Node Not Found.");
    const Core_Common::xml_node_t* id = response->find_child(L"PolicyID");
    // The id goes straight into the result, so a reply refused by a later check may still carry
    // it; has_policy tells the owner whether to use it.
    if (!id || !Core_Common::hex_to_hash20(id->utf8_text, result.policy_id.data()))
        return refuse(L"Invalid Protocol Data. PolicyID Node Not Found.");
    const Core_Common::xml_node_t* policy = response->find_child(L"Policy");
    if (!policy) return refuse(L"Invalid Protocol Data. Policy Node Not Found.");
    const Core_Common::xml_node_t* interval = response->find_child(L"UpdateInterval");
    int seconds = 0;
    if (!interval || !Core_Common::try_parse_int(interval->utf8_text, seconds))
        return refuse(L"Invalid Protocol Data. UpdateInterval Node Not Found.");
    result.policy = policy->utf8_text;
    // Set only after the id, the policy and the interval have all been found.
    result.has_policy = true;
    // A negative number counts as no interval; cast directly, -5 would turn into 4294967291
    // seconds.
    result.update_interval = seconds > 0 ? static_cast<std::uint32_t>(seconds) : 0;
    return true;
}

}  // namespace

RestrictClientWrapper::RestrictClientWrapper(RestrictClientCallback* owner)
    : P2SPWrapper(owner, p2sp_service_restrict) {}

void RestrictClientWrapper::restrict_query(const Core_Common::sha1_hash_t& policy_id) {
    // Set before send(), which can call on_reply at once when sealing fails; set afterwards, it
    // would overwrite the idle mode with a query that is not running.
    request_mode_ = mode_query;
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* query = begin_request(root);
    query->add_child(L"PolicyID")->set_text_ansi(policy_id.to_hex(false));
    send(root);
}

void RestrictClientWrapper::callback_received(const Core_Common::soap_client_received_t& received) {
    restrict_result_t result;
    Core_Common::vector_buffer data;
    // Every case ends with a break, not a return, so that the owner is told whatever the outcome.
    switch (Core_SOAPClient::unseal_service_bytes(received.body, info().key, data)) {
        case Core_SOAPClient::service_body_decrypt_failed:
            result.head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
            result.head.error.message = L"Invalid Protocol Data. AESDecrypt Failed.";
            break;
        case Core_SOAPClient::service_body_gunzip_failed:
        case Core_SOAPClient::service_body_xml_failed:
            result.head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
            result.head.error.message = L"Invalid Protocol Data. Gunzip failed.";
            break;
        case Core_SOAPClient::service_body_ok:
            if (!read_policy_answer(data, result)) {
                result.has_policy = false;
                result.update_interval = 0;
            }
            break;
    }
    request_mode_ = mode_idle;
    owner()->on_restrict_result(result);
}

// The node is ignored because the base class passes null on the routes that lead here. The head is
// copied whole, so the owner's error text can include the transport error.
void RestrictClientWrapper::on_reply(const p2sp_result_t& head, Core_Common::xml_node_t*) {
    restrict_log("Restrict Server Connect Failed");
    request_mode_ = mode_idle;
    restrict_result_t result;
    result.head = head;
    owner()->on_restrict_result(result);
}

void restrict_log(const std::string& text) {
    Core_Common::InterfaceLog::write(text, Core_Common::log_p2sp_client, Core_Common::log_level_normal);
}

}  // namespace Core_P2SPClient
