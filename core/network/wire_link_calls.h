#pragma once
// The calls protocols make on their links, all on the core's thread. Every
// call that takes a link and an owner first checks that the owner is the
// link's owner and otherwise throws wire_owner_error (nothing changes).
#include "core/network/interface_wire_callback.h"
#include "core/network/wire_records.h"

#include <cstdint>
#include <string>

namespace Core_Wire {

// Creates a link for owner and queues it for connecting to host (a name or a
// dotted IPv4 address) and port; urgent links go before every waiting one.
// The handle is written before the call returns; events follow later. True
// when a connect was started during this call (not necessarily this link's).
// Without an initialised wire module, or without an adaptor for protocol in
// the protocol table (no event of the link could reach its owner, not even
// its close): no link (null) and false.
bool wire_connect(void* owner, WireLinkLayer*& link, std::uint8_t protocol, const std::string& host,
                  std::uint16_t port, std::uint8_t caller, bool urgent);
// Closes the link from the protocol's side: no callback of it reaches the
// protocol any more; the handle is cleared.
void wire_close(void* owner, WireLinkLayer*& link);
// Closes the socket at once; the owner still receives on_close.
void wire_abort(WireLinkLayer* link, void* owner);
// Appends length bytes to the send buffer and, unless defer is set, asks for
// them to be sent. Length 0 does nothing.
void wire_send(WireLinkLayer* link, void* owner, const char* data, std::uint32_t length, bool defer);
// Asks for a new delivery of the bytes still buffered.
void wire_resume_receive(WireLinkLayer* link, void* owner);
bool is_incoming(WireLinkLayer* link, void* owner);
// Network-order address, host-order port; 0 before the connection is up.
void get_peer_address(WireLinkLayer* link, void* owner, std::uint32_t& ip, std::uint16_t& port);
// The link's receive and send averages and totals (overhead included).
void get_link_stat(WireLinkLayer* link, wire_stat_t& out, void* owner);
// The link joins a bandwidth group (see WireGroupPool::join).
void join_group(WireLinkLayer* link, void* owner, std::uint32_t group_id);
// The socket's idle time-out becomes 0 (none).
void wire_disable_timeout(WireLinkLayer* link, void* owner);
// The link's own send limit, bytes per second, 0 = none.
void set_link_send_limit(WireLinkLayer* link, void* owner, std::uint32_t bytes_per_second);
std::uint32_t get_link_send_limit(WireLinkLayer* link, void* owner);

}  // namespace Core_Wire
