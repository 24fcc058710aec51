/*
 * Holds a service's server, reply limit and session counter, and gives each call its share in one
 * locked step. Callers receive copies, so a later set_server does not alter a call already taken.
 */
#include "core/network/soap_service.h"

#include "core/common/string_utils.h"

#include <stdexcept>

namespace Core_SOAPClient {

std::recursive_mutex& soap_lock() {
    static std::recursive_mutex lock;
    return lock;
}

soap_service_t::soap_service_t() : record_(std::make_unique<soap_service_record_t>()) {}

soap_service_t::~soap_service_t() = default;

void soap_service_t::set_server(const std::string& text, std::uint16_t default_port, std::uint32_t max_reply_size) {
    std::vector<std::string> pieces;
    Core_Common::split(text, ":", pieces);
    soap_servlet_t server;
    // A plain pointer to the record this handle owns; copies of the entry must not follow it after
    // the handle is destroyed.
    server.service = record_.get();
    server.host = pieces.empty() ? std::string() : pieces[0];
    server.port = pieces.size() > 1 ? Core_Common::extract_number_u16(pieces[1], default_port) : default_port;

    // Parsing is done by now, so the process-wide lock covers only the update.
    std::lock_guard<std::recursive_mutex> guard(soap_lock());
    record_->max_reply_size = max_reply_size;
    record_->m_soap_servlet.assign(1, server);
}

bool soap_service_t::take_call(std::size_t index, soap_servlet_t& server, std::uint64_t& session_id,
                               std::uint32_t& max_reply_size) {
    std::lock_guard<std::recursive_mutex> guard(soap_lock());
    if (record_->m_soap_servlet.empty()) return false;
    if (index >= record_->m_soap_servlet.size()) throw std::out_of_range("mailslot_id >= m_soap_servlet.size()");
    server = record_->m_soap_servlet[index];
    // Reached only after both checks, so a failed call uses up no id.
    session_id = ++record_->session_counter;
    max_reply_size = record_->max_reply_size;
    return true;
}

}  // namespace Core_SOAPClient
