#pragma once
// The servers of one information service as the RPC client sees them. Every
// RPC user keeps one soap_service_t, a handle to the service's record.
// Records are read and changed under one process-wide recursive lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Core_SOAPClient {

struct soap_service_record_t;

// One server of a service.
struct soap_servlet_t {
    std::string host;
    std::uint16_t port = 0;
    soap_service_record_t* service = nullptr;
};

struct soap_service_record_t {
    // Largest reply body accepted, 0 = no limit of the service's own.
    std::uint32_t max_reply_size = 0;
    std::vector<soap_servlet_t> m_soap_servlet;
    // The last session id handed out; the first call gets 1.
    std::uint64_t session_counter = 0;
};

// The lock that guards every service record.
std::recursive_mutex& soap_lock();

class soap_service_t {
public:
    soap_service_t();
    ~soap_service_t();
    soap_service_t(const soap_service_t&) = delete;
    soap_service_t& operator=(const soap_service_t&) = delete;

    // The text is "host" or "host:port": split at ':' (empty pieces dropped,
    // the last kept), the host is the first piece and the port the first
    // number in the second piece, else default_port. The service then has
    // exactly this one server.
    void set_server(const std::string& text, std::uint16_t default_port, std::uint32_t max_reply_size);

    // What one call takes from the service, under the lock: a copy of server
    // entry `index`, the next session id and the reply limit. False (and
    // nothing taken) when the service has no server; an index beyond a
    // non-empty list is a programming error (std::out_of_range).
    bool take_call(std::size_t index, soap_servlet_t& server, std::uint64_t& session_id,
                   std::uint32_t& max_reply_size);

    soap_service_record_t* record() const { return record_.get(); }

private:
    std::unique_ptr<soap_service_record_t> record_;
};

}  // namespace Core_SOAPClient
