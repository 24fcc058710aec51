#pragma once
// What the core knows about its own network identity: its local IPv4 address,
// the external address as four sources reported it, and whether its listening
// port was found reachable. Addresses are network-order u32 values
// (core/common/ip_address.h), 0 for unknown.
#include <cstdint>
#include <mutex>
#include <vector>

namespace Core_Common {

// Told when the local address changes; one object can be registered.
class InterfaceClientStatusIPCallback {
public:
    virtual ~InterfaceClientStatusIPCallback() = default;
    virtual void on_local_ip_changed(const std::uint32_t& ip) = 0;
};

// The registration slot (null by default; not owned).
void set_client_status_ip_callback(InterfaceClientStatusIPCallback* callback);
InterfaceClientStatusIPCallback* client_status_ip_callback();

// The IP helper service's finding.
struct external_ip_report_t {
    std::uint32_t ip = 0;
    std::uint8_t tcp_reachable = 0;
    std::uint8_t udp_reachable = 0;
};

struct client_status_snapshot_t {
    std::uint32_t local_ip = 0;
    std::uint32_t external_ip = 0;  // the helper's, else a peer's, a tracker's, the router's
    std::uint16_t port = 0;
    std::uint8_t reachable = 0;
    std::uint8_t flag = 0;
};

// The record. Every operation is atomic under `lock` and callable from any
// thread.
struct client_status_t {
    mutable std::recursive_mutex lock;
    std::uint32_t local_ip = 0;
    std::uint32_t upnp_ip = 0;
    std::uint32_t tracker_ip = 0;
    std::uint32_t peer_ip = 0;
    std::uint16_t port = 0;           // nothing sets it
    std::uint8_t tcp_reachable = 0;   // an incoming connection from a public address was seen
    std::uint8_t status_flag = 0;     // nothing sets it
    std::uint32_t qmip_ip = 0;
    std::uint8_t qmip_reachable = 0;  // TCP-reachable, as the IP helper found
    std::uint8_t qmip_flag = 0;       // UDP-reachable, as the IP helper found
    // The machine's interface addresses as last read (set_host_addresses):
    // asked once per address a tracker or a peer lists, so never read from
    // the system on the way.
    std::vector<std::uint32_t> host_addresses;

    // Ignores 0 and 127.x.x.x; stores a changed address, then (outside the
    // lock, on the caller's thread) tells the registered callback.
    void set_local_ip(const std::uint32_t& ip);

    // Ignore 0 and private or special addresses (is_private_or_special_ip):
    // those say nothing about the public address.
    void set_ip_from_upnp(const std::uint32_t& ip);
    void set_ip_from_tracker(const std::uint32_t& ip);
    void set_ip_from_peer(const std::uint32_t& ip);
    // `peer_ip` is the remote address of an accepted, established connection.
    void set_tcp_reachable(const std::uint32_t& peer_ip);

    // Stored as reported, without filtering.
    void set_external_ip(const external_ip_report_t& report);

    client_status_snapshot_t get_status() const;

    void set_host_addresses(std::vector<std::uint32_t> addresses);
    // The address is ours: loopback, the local address, the external one
    // any source reported, or one of the interface addresses last set.
    bool is_own_address(std::uint32_t ip) const;

private:
    void set_external(std::uint32_t& field, const std::uint32_t& ip);
};

}  // namespace Core_Common
