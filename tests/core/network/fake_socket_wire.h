/*
 * Keeps one record per connection, keyed by its link handle, which the callbacks fill and a test
 * reads as a copy. A single mutex guards the records, while quotas, counters and the accept switch
 * are atomics that a test can change during traffic. Queued bytes leave in two steps:
 * get_send_data points at the unsent part, and on_sent moves the offset on by what really went
 * out.
 */
#pragma once
// Stand-in for the layer above the sockets: grants quotas the test sets,
// records every connection's events and received bytes, and sends what the
// test queues. Called on the socket thread; read by the test under its lock.
#include "core/network/interface_socket_callback.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qv_test {

class FakeSocketWire : public Core_Socket::InterfaceSocketCallback {
public:
    struct link_t {
        Core_Socket::socket_id_t socket = 0;
        bool accepted = false;
        bool connected = false;
        bool closed = false;
        // Stays -1 until a close is recorded, which tells "not closed" from a close without error,
        // value 0.
        int close_error = -1;
        // Counted beside the flag so that a second close of the same link shows.
        int closes = 0;
        // If received is longer than this afterwards, bytes came in after the close.
        std::size_t received_at_close = 0;
        std::string received;
        std::string peer_address;
        std::uint16_t peer_port = 0;
        std::uint16_t local_port = 0;
        std::uint32_t local_ip = 0;
        std::uint32_t peer_ip = 0;
        // Outgoing bytes; changed only on the socket thread.
        std::string outgoing;
        // Offset of the first unsent byte in outgoing. Sent bytes are not removed, so what is left
        // is outgoing.size() - sent.
        std::size_t sent = 0;
    };

    // The largest 32-bit value, in effect no limit until a test sets a lower one.
    std::atomic<std::uint32_t> recv_quota{0xFFFFFFFFu};
    std::atomic<std::uint32_t> send_quota{0xFFFFFFFFu};
    std::atomic<int> recv_quota_asks{0};
    std::atomic<int> send_quota_asks{0};
    // Sends that moved nothing although bytes were waiting (would block).
    std::atomic<int> blocked_sends{0};
    // Incoming connections get links from here on while accepting.
    std::atomic<bool> accepting{false};
    std::atomic<Core_Socket::link_handle_t> next_accept_link{1000};
    // Runs inside on_recv (socket thread).
    std::function<void(Core_Socket::socket_id_t, Core_Socket::link_handle_t)> on_recv_hook;

    // Looking up an unknown link adds a default record for it, which link_count then counts too.
    link_t get(Core_Socket::link_handle_t link) {
        std::lock_guard<std::mutex> guard(lock_);
        return links_[link];
    }
    std::size_t link_count() {
        std::lock_guard<std::mutex> guard(lock_);
        return links_.size();
    }
    // Socket thread only (run it through a waiting job).
    void queue_send(Core_Socket::link_handle_t link, const std::string& data) {
        std::lock_guard<std::mutex> guard(lock_);
        // Appending may move the string's storage and so invalidate a pointer that get_send_data
        // gave out; on the socket thread it cannot fall between that call and the use of the
        // pointer by the same thread.
        links_[link].outgoing += data;
    }

    void on_accept(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t& link, const std::string& peer_address,
                   std::uint16_t peer_port, std::uint16_t local_port) override {
        // Leaves the link as the caller passed it and makes no record.
        if (!accepting) return;
        link = next_accept_link++;
        std::lock_guard<std::mutex> guard(lock_);
        link_t& l = links_[link];
        l.socket = socket;
        l.accepted = true;
        l.peer_address = peer_address;
        l.peer_port = peer_port;
        l.local_port = local_port;
    }
    void on_close(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t& link,
                  const boost::system::error_code& error) override {
        std::lock_guard<std::mutex> guard(lock_);
        link_t& l = links_[link];
        l.socket = socket;
        l.closed = true;
        ++l.closes;
        l.close_error = error.value();
        l.received_at_close = l.received.size();
        // Clears the caller's handle through the reference. It has to come last, as the record
        // above is found by the old value.
        link = 0;
    }
    void on_connect(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link, std::uint32_t local_ip,
                    std::uint16_t local_port, std::uint32_t peer_ip, std::uint16_t peer_port) override {
        std::lock_guard<std::mutex> guard(lock_);
        link_t& l = links_[link];
        l.socket = socket;
        l.connected = true;
        l.local_ip = local_ip;
        l.local_port = local_port;
        l.peer_ip = peer_ip;
        l.peer_port = peer_port;
    }
    void get_recv_quota(Core_Socket::socket_id_t, Core_Socket::link_handle_t, std::uint32_t& bytes) override {
        ++recv_quota_asks;
        bytes = recv_quota;
    }
    void on_recv(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t link, const char* data,
                 std::uint32_t length) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            links_[link].received.append(data, length);
        }
        // Called after the lock is released, so a hook may use get or queue_send, which take the
        // same non-recursive mutex. The hook itself is not guarded and has to be set before data
        // can arrive.
        if (on_recv_hook) on_recv_hook(socket, link);
    }
    void get_send_quota(Core_Socket::socket_id_t, Core_Socket::link_handle_t, std::uint32_t& bytes) override {
        ++send_quota_asks;
        bytes = send_quota;
    }
    void get_send_data(Core_Socket::socket_id_t, Core_Socket::link_handle_t link, const char*& data,
                       std::uint32_t& length) override {
        std::lock_guard<std::mutex> guard(lock_);
        link_t& l = links_[link];
        const std::size_t left = l.outgoing.size() - l.sent;
        // On entry length is the most the caller wants, on return what it gets. With 10 bytes
        // queued and 4 sent, a request for 100 yields 6 from offset 4, and a request for 3 yields
        // 3.
        if (left < length) length = static_cast<std::uint32_t>(left);
        data = l.outgoing.data() + l.sent;
    }
    void on_sent(Core_Socket::socket_id_t, Core_Socket::link_handle_t link, std::uint32_t length) override {
        std::lock_guard<std::mutex> guard(lock_);
        link_t& l = links_[link];
        // A zero length with nothing left to send is not counted, so an idle link does not look
        // blocked.
        if (length == 0 && l.sent < l.outgoing.size()) ++blocked_sends;
        // After a partial send the next get_send_data starts at the first byte that did not go
        // out.
        l.sent += length;
    }

    // This stand-in serves TCP only: datagrams are neither taken nor given.
    void on_udp_recv(Core_Socket::udp_package_ptr) override {}
    // An empty pointer tells the caller that there is no datagram to send.
    void get_udp_send(Core_Socket::udp_package_ptr& package) override { package.reset(); }

private:
    std::mutex lock_;
    std::map<Core_Socket::link_handle_t, link_t> links_;
};

}  // namespace qv_test
