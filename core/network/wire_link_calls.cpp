/*
 * Checks the handle and owner a protocol passes in, then forwards to the link, its limiters or the
 * group pool. Only wire_connect skips the check, as it makes the link and leaves the moment of
 * connecting to WireLinkPool. A link deletes itself when its close event runs, so a handle must
 * not be used after on_close or wire_close.
 */
#include "core/network/wire_link_calls.h"

#include "core/network/wire_group_pool.h"
#include "core/network/wire_link_layer.h"
#include "core/network/wire_link_pool.h"
#include "core/network/wire_protocol_table.h"

namespace Core_Wire {
namespace {

// A null owner is refused too, so a link whose owner was cleared by its close matches nobody.
WireLinkLayer& owned(WireLinkLayer* link, const void* owner) {
    if (!link) throw wire_owner_error(false);
    link->check_owner(owner);
    return *link;
}

}  // namespace

bool wire_connect(void* owner, WireLinkLayer*& link, std::uint8_t protocol, const std::string& host,
                  std::uint16_t port, std::uint8_t caller, bool urgent) {
    WireLinkPool* pool = WireLinkPool::instance();
    // Without an adaptor for its protocol the link would end unheard: its
    // owner would keep the handle of a freed link and close it later.
    if (!pool || !wire_callback(protocol)) {
        link = nullptr;
        return false;
    }
    link = new WireLinkLayer(owner, protocol, caller, host, port);
    // False can also mean that the link is waiting in the pool; only a null handle tells that none
    // was made.
    return pool->queue(link, urgent);
}

void wire_close(void* owner, WireLinkLayer*& link) {
    // A link still pending is deleted inside this call, so nothing may touch it afterwards.
    owned(link, owner).close_by_protocol();
    link = nullptr;
}

// The handle stays set because the owner needs it until on_close.
void wire_abort(WireLinkLayer* link, void* owner) { owned(link, owner).abort_by_protocol(); }

void wire_send(WireLinkLayer* link, void* owner, const char* data, std::uint32_t length, bool defer) {
    owned(link, owner).send(data, length, defer);
}

void wire_resume_receive(WireLinkLayer* link, void* owner) { owned(link, owner).resume_receive(); }

bool is_incoming(WireLinkLayer* link, void* owner) { return owned(link, owner).is_incoming(); }

void get_peer_address(WireLinkLayer* link, void* owner, std::uint32_t& ip, std::uint16_t& port) {
    WireLinkLayer& l = owned(link, owner);
    ip = l.peer_ip();
    port = l.peer_port();
}

void get_link_stat(WireLinkLayer* link, wire_stat_t& out, void* owner) {
    WireLinkLayer& l = owned(link, owner);
    // Each read locks its limiter separately, so bytes charged in between can show in a total but
    // not in the rate.
    out.receive_rate = l.receive_limiter().average();
    out.send_rate = l.send_limiter().average();
    out.bytes_received = l.receive_limiter().total();
    out.bytes_sent = l.send_limiter().total();
}

void join_group(WireLinkLayer* link, void* owner, std::uint32_t group_id) {
    WireLinkLayer& l = owned(link, owner);
    if (WireGroupPool* groups = WireGroupPool::instance()) groups->join(&l, group_id);
}

void wire_disable_timeout(WireLinkLayer* link, void* owner) { owned(link, owner).disable_timeout(); }

void set_link_send_limit(WireLinkLayer* link, void* owner, std::uint32_t bytes_per_second) {
    // The send quota is the smallest of this limit's, the groups' and the overall one, so raising
    // it alone may change nothing.
    owned(link, owner).send_limiter().set_limit(bytes_per_second);
}

std::uint32_t get_link_send_limit(WireLinkLayer* link, void* owner) {
    return owned(link, owner).send_limiter().limit();
}

}  // namespace Core_Wire
