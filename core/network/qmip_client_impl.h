#pragma once
// The working object of the IP helper client (one per process, between the
// module's initialise and uninitialise): the helper servers, taken in turn
// from a random start, the request ids of the announces and the registered
// handlers, whose detectors hear the helper's UDP probe.
#include "core/common/message_sender.h"
#include "core/network/udp_package.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_QMIPClient {

class InterfaceQMIPClientHandler;

// The first 8 bytes of the helper's UDP probe; the rest is ignored.
extern const std::uint8_t qmip_probe_magic[8];
bool is_qmip_probe(const Core_Socket::udp_package_t& package);

class QMIPClientImpl {
public:
    static constexpr std::uint32_t first_request_id = 11;

    QMIPClientImpl() = default;
    QMIPClientImpl(const QMIPClientImpl&) = delete;
    QMIPClientImpl& operator=(const QMIPClientImpl&) = delete;

    // Replaces the list; the next server is a random one of it.
    void set_server_list(const std::vector<std::string>& servers);
    const std::vector<std::string>& server_list() const { return servers_; }
    // The server at the round-robin index, which then advances; false for an
    // empty list.
    bool next_server(std::string& out);
    std::uint32_t take_request_id() { return next_request_id_++; }

    // No duplicates; the order of registration is kept.
    void add_handler(InterfaceQMIPClientHandler* handler);
    void remove_handler(InterfaceQMIPClientHandler* handler);
    const std::vector<InterfaceQMIPClientHandler*>& handlers() const { return handlers_; }
    // Stops every handler's detector, removes it from the RPC server's list
    // and empties the handler list.
    void stop_all();

    // Any thread: queues the probe's handling on the core's thread, unless
    // it is queued already: a flood of probe datagrams costs one message.
    void post_probe();
    // Messages of this client waiting in the core's queue.
    std::int32_t pending_messages() const { return sender_.pending_count(); }

private:
    // Core's thread: every detector that has not seen a probe since its
    // announce takes it.
    void on_probe();

    Core_Common::message_sender sender_;
    std::vector<InterfaceQMIPClientHandler*> handlers_;
    std::vector<std::string> servers_;
    std::size_t index_ = 0;
    std::uint32_t next_request_id_ = first_request_id;
};

// The process's client, or null. Core's thread.
QMIPClientImpl* qmip_client();
// Replaces any client by a new one; deletes it. Its posted work never runs
// after it is gone, and the UDP receive thread never reaches a deleted one.
void create_qmip_client();
void delete_qmip_client();

// Stores the helper servers ("host" or "host:port") in the client, when it
// exists.
void set_server_list(const std::vector<std::string>& servers);

// The receive thread's check: a probe, while the client exists, is taken and
// its handling posted; anything else is left for other protocols.
bool offer_udp_probe(const Core_Socket::udp_package_ptr& package);

}  // namespace Core_QMIPClient
