#pragma once
// The network core with its UDP side as the program wires it: the wire
// stack's modules (tests/core/network/wire_stack.h) and three datagram
// receivers registered in the program's order and shape: receiver 1 takes
// datagrams only on the core's thread (like the tracker client), receivers 2
// and 3 only on the receive thread (like the P2SP sources and the IP helper
// probe). Each takes the datagrams whose first byte is in its `accepts` text
// and records every offer. The test's own end is a plain UDP socket on
// 127.0.0.1.
#include "core/common/thread_helper.h"
#include "core/network/interface_udp_callback.h"
#include "core/network/udp_pool.h"
#include "core/network/udp_send_thread.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/wire_stack.h"

#include <boost/make_shared.hpp>

#include <poll.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv_test {

struct udp_offer_t {
    int receiver;
    bool immediate;  // offered on the receive thread
    std::string payload;
    std::string thread;  // name of the thread it was offered on
    std::uint32_t address;
    std::uint16_t port;
};

class UdpOfferLog {
public:
    static UdpOfferLog& get() {
        static UdpOfferLog log;
        return log;
    }
    bool record(int receiver, bool immediate, const Core_Socket::udp_package_t& p, const std::string& accepts) {
        std::string payload(p.payload.begin(), p.payload.end());
        std::lock_guard<std::mutex> guard(lock_);
        offers_.push_back({receiver, immediate, payload, Core_Common::thread_helper::current_thread_name(), p.address,
                           p.port});
        return !payload.empty() && accepts.find(payload[0]) != std::string::npos;
    }
    std::vector<udp_offer_t> offers() {
        std::lock_guard<std::mutex> guard(lock_);
        return offers_;
    }
    // "<receiver><i|q>:<payload>" per offer, in order.
    std::vector<std::string> trace() {
        std::vector<std::string> out;
        for (const udp_offer_t& o : offers())
            out.push_back(std::to_string(o.receiver) + (o.immediate ? "i:" : "q:") + o.payload);
        return out;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return offers_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        offers_.clear();
    }

private:
    std::mutex lock_;
    std::vector<udp_offer_t> offers_;
};

template <int N>
struct QueuedUdpReceiver {
    static inline std::string accepts;
    // Runs after each offer (core's thread).
    static inline std::function<void()> after_offer;
    static bool on_udp_received(Core_Socket::udp_package_ptr p) {
        const bool taken = UdpOfferLog::get().record(N, false, *p, accepts);
        if (after_offer) after_offer();
        return taken;
    }
};

template <int N>
struct ImmediateUdpReceiver {
    static inline std::string accepts;
    static bool on_udp_received_immediate(Core_Socket::udp_package_ptr p) {
        return UdpOfferLog::get().record(N, true, *p, accepts);
    }
};

using TrackerLikeReceiver = QueuedUdpReceiver<1>;
using P2spLikeReceiver = ImmediateUdpReceiver<2>;
using ProbeLikeReceiver = ImmediateUdpReceiver<3>;

inline Core_Socket::udp_package_ptr make_datagram(const std::string& payload, std::uint16_t port,
                                                  std::uint32_t address = htonl(INADDR_LOOPBACK),
                                                  const std::string& host = "") {
    auto p = boost::make_shared<Core_Socket::udp_package_t>();
    p->address = address;
    p->host = host;
    p->port = port;
    p->payload.assign(payload.begin(), payload.end());
    return p;
}

// A UDP port that nothing is bound to right now.
inline std::uint16_t unused_udp_port() {
    fd_guard s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = loopback(0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return port_of(s.fd);
}

// The test's own end: a UDP socket bound to 127.0.0.1.
struct TestUdpSocket {
    fd_guard fd{::socket(AF_INET, SOCK_DGRAM, 0)};
    std::uint16_t port = 0;
    explicit TestUdpSocket(std::uint16_t at = 0) {
        sockaddr_in a = loopback(at);
        if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = port_of(fd.fd);
    }
    bool send_to(std::uint16_t to, const std::string& data) {
        sockaddr_in a = loopback(to);
        return ::sendto(fd.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(data.size());
    }
    // The next datagram within the time, with the port it came from.
    std::optional<std::string> receive(int timeout_ms = 10000, std::uint16_t* from_port = nullptr) {
        pollfd p{fd.fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        std::string buffer(70000, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        if (from_port) *from_port = ntohs(from.sin_port);
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
};

class UdpStack {
public:
    UdpStack() {
        UdpOfferLog::get().clear();
        TrackerLikeReceiver::accepts = "T";
        P2spLikeReceiver::accepts = "PX";
        ProbeLikeReceiver::accepts = "QX";
        TrackerLikeReceiver::after_offer = nullptr;
        Core_Socket::set_udp_send_interval(0);
        Core_Wire::register_udp_callback(&tracker_);
        Core_Wire::register_udp_callback(&p2sp_);
        Core_Wire::register_udp_callback(&probe_);
    }
    ~UdpStack() {
        stack.shutdown();
        Core_Socket::set_udp_send_interval(0);
        Core_Socket::set_udp_host_lookup(nullptr);
        TrackerLikeReceiver::after_offer = nullptr;
    }

    Core_Wire::UDPPool& pool() { return *Core_Wire::UDPPool::instance(); }
    // What the receive thread hands the wire layer for a datagram from the
    // test's own port.
    static void arrive(const std::string& payload, std::uint16_t from_port = 40000) {
        Core_Socket::socket_callback()->on_udp_recv(make_datagram(payload, from_port));
    }

    // Declared before the stack, so that they outlive the pool.
    Core_Wire::InterfaceUDPCallbackTemplate<TrackerLikeReceiver> tracker_;
    Core_Wire::InterfaceUDPCallbackTemplate<P2spLikeReceiver> p2sp_;
    Core_Wire::InterfaceUDPCallbackTemplate<ProbeLikeReceiver> probe_;
    WireStack stack;
};

}  // namespace qv_test
