#pragma once
// The process's dispatcher of the private UDP extra-source protocol. It
// checks, unscrambles and hands every received datagram of the protocol to
// the UDP sources registered for its key, builds and scrambles the requests
// those sources send, and counts the traffic both ways. Datagrams arrive on
// the UDP receive thread; sources register and send on the GUI thread.
//
// A datagram (big-endian numbers; n ranges, d bytes of data; 65 + 8n + d
// bytes in all):
//   0   4  check word A      = h1 ^ h3 ^ 0x82750295
//   4   4  check word B      = h0 ^ h2 ^ 0x3A85C98E
//           (h0..h3: the hash's first 16 bytes as little-endian words)
//   8  20  hash              (the file's SHA-1)
//  28   8  value             (the file's size; never 0)
//  36   2  client version    (major * 256 + minor)
//  38   1  n                 (a request carries at most 175 ranges)
//  39  8n  ranges            (6-byte offset, 2-byte length)
//  +0   2  command           (204 request, 205 cancel; replies otherwise)
//  +2   6  data offset
//  +8   2  d
//  +10  d  data
//  end 16  MD5 of everything before it, taken before scrambling
// Everything from byte 28 up to the MD5 is scrambled with the first 28
// bytes and a fixed key, so the same operation unscrambles.
#include "core/common/speed_limiter.h"
#include "core/network/udp_package.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Core_BitTorrent {

// Who a datagram comes from or goes to: the file's hash and size and the
// remote client's address (network order) and port.
struct p2sp_udp_key_t {
    std::uint8_t hash[20] = {};
    std::uint64_t value = 0;
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    friend bool operator==(const p2sp_udp_key_t& a, const p2sp_udp_key_t& b);
};

// One validated reply as the dispatcher hands it to a source.
struct p2sp_udp_reply_t {
    std::uint32_t address = 0;  // sender, network order
    std::uint16_t port = 0;
    std::uint16_t command = 0;  // 200 data, 503 busy, others errors
    std::uint64_t data_offset = 0;
    std::uint16_t data_length = 0;
    const std::uint8_t* data = nullptr;  // valid only during the call
};

// One requested range of the remote file.
struct p2sp_udp_range_t {
    std::uint64_t offset = 0;  // 48 bits on the wire
    std::uint16_t length = 0;
};

// The dispatcher's figures for the task manager.
struct p2sp_udp_statistics_t {
    std::uint32_t receive_rate = 0;  // bytes per second
    std::uint32_t send_rate = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t datagrams_sent = 0;
};

// What the dispatcher needs of a UDP extra source.
class P2spUDPClientHandler {
public:
    virtual ~P2spUDPClientHandler() = default;
    // A validated reply for the source's key; runs on the UDP receive thread
    // after the dispatcher released its lock.
    virtual void on_response(const p2sp_udp_reply_t& reply) = 0;
};

class P2spUDPClientManage {
public:
    static constexpr std::uint16_t command_request = 204;
    static constexpr std::uint16_t command_cancel = 205;
    static constexpr std::size_t header_size = 39;   // up to the ranges
    static constexpr std::size_t minimum_size = 65;  // no ranges, no data
    static constexpr std::size_t max_request_ranges = 175;
    static constexpr std::uint32_t check_a_constant = 0x82750295u;
    static constexpr std::uint32_t check_b_constant = 0x3A85C98Eu;

    struct registry_entry_t {
        p2sp_udp_key_t key;
        P2spUDPClientHandler* client;
    };

    P2spUDPClientManage() = default;
    virtual ~P2spUDPClientManage();
    P2spUDPClientManage(const P2spUDPClientManage&) = delete;
    P2spUDPClientManage& operator=(const P2spUDPClientManage&) = delete;

    // The process's dispatcher (made by the BitTorrent module), or null.
    static P2spUDPClientManage* instance();
    static void set_instance(P2spUDPClientManage* manage);

    // Registers the source under the key unless that key already maps to it
    // (several sources may share one key).
    void add_client(const p2sp_udp_key_t& key, P2spUDPClientHandler* client);
    // Removes every entry of the source; once it returns, no reply is being
    // handed to the source and none will be.
    void remove_client(P2spUDPClientHandler* client);
    // Appends every source registered under exactly that key; true when any.
    bool find_clients(const p2sp_udp_key_t& key, std::vector<P2spUDPClientHandler*>& out) const;

    // Builds a request or cancel (at most the first 175 ranges) to the key's
    // address and port and sends it.
    void send_request(const p2sp_udp_key_t& key, std::uint16_t command, const std::vector<p2sp_udp_range_t>& ranges);
    // Counts an outgoing datagram and hands it to the UDP send thread.
    void count_and_send(Core_Socket::udp_package_ptr package);
    // Receive thread: checks a datagram and hands a reply to its sources;
    // true when it was a datagram of this protocol (taken), also when no
    // source matched.
    bool on_datagram(Core_Socket::udp_package_ptr package);

    // Its figures, read under the lock.
    void get_statistics(p2sp_udp_statistics_t& out);

    // --- The format --------------------------------------------------------

    // The two check words of a hash.
    static void check_words(const std::uint8_t hash[20], std::uint32_t& a, std::uint32_t& b);
    // Scrambles (or unscrambles) a whole datagram in place.
    static void scramble(std::uint8_t* datagram, std::size_t length);
    // A complete, scrambled datagram.
    static std::vector<std::uint8_t> build_datagram(const std::uint8_t hash[20], std::uint64_t value,
                                                    std::uint16_t command, const std::vector<p2sp_udp_range_t>& ranges,
                                                    std::uint64_t data_offset, const std::uint8_t* data,
                                                    std::uint16_t data_length);

private:
    mutable std::mutex lock_;
    // Held while replies are handed to sources, so that a source is never
    // removed (and deleted) in the middle of one.
    std::mutex dispatch_lock_;
    std::vector<registry_entry_t> registry_;
    Core_Common::SpeedLimiter send_meter_;
    Core_Common::SpeedLimiter receive_meter_;
    std::uint64_t datagrams_sent_ = 0;
    std::uint64_t datagrams_received_ = 0;
};

// The UDP pool's adaptor of this protocol: it offers every datagram, on the
// receive thread, to the dispatcher while one exists.
struct p2sp_udp_client_interface {
    static bool on_udp_received_immediate(Core_Socket::udp_package_ptr package);
};

}  // namespace Core_BitTorrent
