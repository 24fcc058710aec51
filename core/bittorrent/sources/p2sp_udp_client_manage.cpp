/*
 * Turns requests into scrambled datagrams and received datagrams back into replies for the sources
 * registered under their key. Sending runs from send_request through build_datagram to
 * count_and_send; receiving enters at on_udp_received_immediate, and on_datagram checks, decodes
 * and dispatches. The locks nest in one order: g_udp_manage_lock, dispatch_lock_, lock_. lock_
 * covers the registry and the traffic counters and is not held while a source's on_response runs,
 * but the other two are.
 */
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"

#include "core/bittorrent/sources/p2sp_udp_packet_meter.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/digest.h"
#include "core/common/interface_log.h"
#include "core/network/udp_pool.h"

#include <boost/endian/conversion.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <shared_mutex>

namespace Core_BitTorrent {

namespace {

constexpr std::uint8_t scramble_key[11] = {0x5c, 0x0e, 0xa3, 0x71, 0x2f, 0x9d, 0x64, 0xb8, 0x13, 0xe7, 0x4a};
// The two check words and the hash stay readable, because the receiver tests them before
// unscrambling and both sides derive the mask from them.
constexpr std::size_t plain_prefix = 28;
constexpr std::size_t md5_size = 16;

// Guards the process's dispatcher against the receive thread: a datagram
// being dispatched holds it shared, so the dispatcher is never deleted under
// it.
std::shared_mutex g_udp_manage_lock;
// Not owned: replacing or clearing the pointer deletes nothing.
P2spUDPClientManage* g_udp_manage = nullptr;

void log_invalid(const char* text) {
    if (!Core_Common::core_debug_enabled) return;
    Core_Common::InterfaceLog::write(text, Core_Common::log_p2sp_udp, Core_Common::log_level_debug);
}

// A negative average becomes 0; the unsigned cast would otherwise turn it into a huge rate.
std::uint32_t rate_of(Core_Common::SpeedLimiter& meter) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(meter.average(), 0));
}

}  // namespace

// Compared member by member, since padding inside the struct could differ between equal keys.
bool operator==(const p2sp_udp_key_t& a, const p2sp_udp_key_t& b) {
    return std::memcmp(a.hash, b.hash, sizeof a.hash) == 0 && a.value == b.value && a.address == b.address &&
           a.port == b.port;
}

// Taking the lock exclusively waits for a datagram in dispatch to finish while the members still
// exist. The pointer is cleared only if it names this object, so a successor already set stays in
// place.
P2spUDPClientManage::~P2spUDPClientManage() {
    std::unique_lock<std::shared_mutex> guard(g_udp_manage_lock);
    if (g_udp_manage == this) g_udp_manage = nullptr;
}

// The lock covers only the reading of the pointer and does not keep the dispatcher alive for the
// caller. Not to be called from on_response during a dispatch: that thread already holds this
// lock.
P2spUDPClientManage* P2spUDPClientManage::instance() {
    std::shared_lock<std::shared_mutex> guard(g_udp_manage_lock);
    return g_udp_manage;
}

void P2spUDPClientManage::set_instance(P2spUDPClientManage* manage) {
    std::unique_lock<std::shared_mutex> guard(g_udp_manage_lock);
    g_udp_manage = manage;
}

// A source may stand under several keys, but a repeated pair would make find_clients list it twice
// and deliver each reply twice.
void P2spUDPClientManage::add_client(const p2sp_udp_key_t& key, P2spUDPClientHandler* client) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const registry_entry_t& entry : registry_) {
        if (entry.client == client && entry.key == key) return;
    }
    registry_.push_back({key, client});
}

// dispatch_lock_ comes first and waits for running on_response calls to end. A source must
// therefore not call this from its own on_response, where the same thread already holds that lock.
void P2spUDPClientManage::remove_client(P2spUDPClientHandler* client) {
    std::lock_guard<std::mutex> dispatching(dispatch_lock_);
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(registry_, [client](const registry_entry_t& entry) { return entry.client == client; });
}

bool P2spUDPClientManage::find_clients(const p2sp_udp_key_t& key, std::vector<P2spUDPClientHandler*>& out) const {
    std::lock_guard<std::mutex> guard(lock_);
    bool found = false;
    for (const registry_entry_t& entry : registry_) {
        if (entry.key == key) {
            out.push_back(entry.client);
            found = true;
        }
    }
    return found;
}

// The last four bytes of the hash do not enter either word.
void P2spUDPClientManage::check_words(const std::uint8_t hash[20], std::uint32_t& a, std::uint32_t& b) {
    std::uint32_t h[4];
    for (int i = 0; i < 4; ++i) h[i] = boost::endian::load_little_u32(hash + 4 * i);
    a = h[1] ^ h[3] ^ check_a_constant;
    b = h[0] ^ h[2] ^ check_b_constant;
}

// XOR with a mask taken from bytes it never changes, so a second pass restores the input. For 65
// bytes it covers bytes 28 to 48 and leaves the 16 MD5 bytes alone. The early return also keeps
// the unsigned subtraction from wrapping.
void P2spUDPClientManage::scramble(std::uint8_t* datagram, std::size_t length) {
    if (length < plain_prefix + md5_size) return;
    for (std::size_t i = 0; plain_prefix + i < length - md5_size; ++i) {
        datagram[plain_prefix + i] ^= datagram[i % plain_prefix] ^ scramble_key[i % sizeof scramble_key];
    }
}

std::vector<std::uint8_t> P2spUDPClientManage::build_datagram(const std::uint8_t hash[20], std::uint64_t value,
                                                             std::uint16_t command,
                                                             const std::vector<p2sp_udp_range_t>& ranges,
                                                             std::uint64_t data_offset, const std::uint8_t* data,
                                                             std::uint16_t data_length) {
    // Ranges past the limit are dropped without notice: of 200 ranges 175 are sent, giving 1465
    // bytes when there is no data.
    const std::size_t n = std::min(ranges.size(), max_request_ranges);
    std::vector<std::uint8_t> out(minimum_size + 8 * n + data_length, 0);
    std::uint8_t* p = out.data();
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    check_words(hash, a, b);
    Core_Common::write_be32(p, a);
    Core_Common::write_be32(p + 4, b);
    std::memcpy(p + 8, hash, 20);
    Core_Common::write_be64(p + 28, value);
    p[36] = Core_Common::core_globals.client_version_major;
    p[37] = Core_Common::core_globals.client_version_minor;
    p[38] = static_cast<std::uint8_t>(n);
    std::uint8_t* q = p + header_size;
    // q ends just behind the last range, where the command belongs; with two ranges that is byte
    // 55.
    for (std::size_t i = 0; i < n; ++i, q += 8) {
        Core_Common::write_be48(q, ranges[i].offset);
        boost::endian::store_big_u16(q + 6, ranges[i].length);
    }
    boost::endian::store_big_u16(q, command);
    Core_Common::write_be48(q + 2, data_offset);
    boost::endian::store_big_u16(q + 8, data_length);
    if (data_length) std::memcpy(q + 10, data, data_length);
    // The digest must be taken before scrambling, as on_datagram unscrambles first and then
    // verifies.
    const std::size_t body = out.size() - md5_size;
    Core_Common::md5_digest(p + body, p, body);
    scramble(p, out.size());
    return out;
}

void P2spUDPClientManage::send_request(const p2sp_udp_key_t& key, std::uint16_t command,
                                       const std::vector<p2sp_udp_range_t>& ranges) {
    const std::vector<std::uint8_t> bytes = build_datagram(key.hash, key.value, command, ranges, 0, nullptr, 0);
    auto package = boost::make_shared<Core_Socket::udp_package_t>();
    package->address = key.address;
    package->port = key.port;
    package->payload.assign(bytes.begin(), bytes.end());
    count_and_send(std::move(package));
}

// The package is counted before it is moved away, and lock_ is released before the hand-over.
void P2spUDPClientManage::count_and_send(Core_Socket::udp_package_ptr package) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        send_meter_.add(static_cast<std::int32_t>(package->payload.size()));
        ++datagrams_sent_;
    }
    if (p2sp_udp_packet_meter_t* meter = p2sp_udp_packet_meter()) meter->sent.add(1);
    Core_Wire::wire_udp_send(std::move(package));
}

bool P2spUDPClientManage::on_datagram(Core_Socket::udp_package_ptr package) {
    if (!package) return false;
    const std::size_t length = package->payload.size();
    // Guarantees that the fixed fields and the MD5 exist, so the reads and subtractions below stay
    // within the payload.
    if (length < minimum_size) return false;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(package->payload.data());
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // Works on the still scrambled bytes and so rejects foreign datagrams before the copy and the
    // MD5 are paid for.
    check_words(raw + 8, a, b);
    if (Core_Common::read_be32(raw) != a || Core_Common::read_be32(raw + 4) != b) return false;

    // Unscrambled in a copy, so the package keeps its received bytes even if a later check returns
    // false.
    std::vector<std::uint8_t> copy(raw, raw + length);
    std::uint8_t* p = copy.data();
    scramble(p, length);
    p2sp_udp_key_t key;
    std::memcpy(key.hash, p + 8, sizeof key.hash);
    key.value = Core_Common::read_be64(p + 28);
    if (key.value == 0) return false;
    const std::size_t n = p[38];
    // n comes from the sender and can reach 255, which needs 2105 bytes; this must hold before the
    // tail is read.
    if (minimum_size + 8 * n > length) {
        log_invalid("udp peer invalid packet: ack_data_len misplace");
        return false;
    }
    const std::uint8_t* tail = p + header_size + 8 * n;
    const std::uint16_t d = boost::endian::load_big_u16(tail + 8);
    // The length must match exactly: no ranges and 1407 data bytes make 1472.
    if (minimum_size + 8 * n + d != length) {
        log_invalid("udp peer invalid packet: length mismatch");
        return false;
    }
    std::uint8_t digest[md5_size];
    Core_Common::md5_digest(digest, p, length - md5_size);
    if (std::memcmp(digest, p + length - md5_size, md5_size) != 0) {
        log_invalid("udp peer invalid packet: md5 failed");
        return false;
    }
    const std::uint16_t command = boost::endian::load_big_u16(tail);
    // Requests and cancels are neither counted nor dispatched here.
    if (command == command_request || command == command_cancel) return false;

    {
        std::lock_guard<std::mutex> guard(lock_);
        receive_meter_.add(static_cast<std::int32_t>(length));
        ++datagrams_received_;
    }
    if (p2sp_udp_packet_meter_t* meter = p2sp_udp_packet_meter()) meter->received.add(1);

    // Taken from the package, not the content, so a reply reaches only sources registered for its
    // actual sender.
    key.address = package->address;
    key.port = package->port;
    // Locked before the lookup: otherwise a source could be removed and deleted between
    // find_clients and its on_response.
    std::lock_guard<std::mutex> dispatching(dispatch_lock_);
    std::vector<P2spUDPClientHandler*> clients;
    find_clients(key, clients);
    p2sp_udp_reply_t reply;
    reply.address = package->address;
    reply.port = package->port;
    reply.command = command;
    reply.data_offset = Core_Common::read_be48(tail + 2);
    reply.data_length = d;
    // Points into the local copy, which ends with this call.
    reply.data = tail + 10;
    for (P2spUDPClientHandler* client : clients) client->on_response(reply);
    return true;
}

void P2spUDPClientManage::get_statistics(p2sp_udp_statistics_t& out) {
    std::lock_guard<std::mutex> guard(lock_);
    out.receive_rate = rate_of(receive_meter_);
    out.send_rate = rate_of(send_meter_);
    out.bytes_received = static_cast<std::uint64_t>(receive_meter_.get_total());
    out.bytes_sent = static_cast<std::uint64_t>(send_meter_.get_total());
    out.datagrams_received = datagrams_received_;
    out.datagrams_sent = datagrams_sent_;
}

bool p2sp_udp_client_interface::on_udp_received_immediate(Core_Socket::udp_package_ptr package) {
    std::shared_lock<std::shared_mutex> guard(g_udp_manage_lock);
    if (!g_udp_manage) return false;
    return g_udp_manage->on_datagram(std::move(package));
}

}  // namespace Core_BitTorrent
