// Datagrams of the UDP extra-source protocol as the dispatcher receives
// them. With the first input byte odd, the rest is taken as a plain datagram
// and given valid check words, digest and scrambling (as a real server
// sends it) so that the reply reader behind the checks is reached, and a
// source is registered for its hash, size and sender; even, the bytes arrive
// as they are. The source reads every data byte of a reply it is handed.
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/common/byte_values.h"
#include "core/common/digest.h"

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class ReadingSource : public Core_BitTorrent::P2spUDPClientHandler {
public:
    void on_response(const Core_BitTorrent::p2sp_udp_reply_t& reply) override {
        for (std::uint16_t i = 0; i < reply.data_length; ++i) sum = static_cast<std::uint8_t>(sum + reply.data[i]);
    }
    volatile std::uint8_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Core_BitTorrent::P2spUDPClientManage;
    if (size < 1) return 0;
    static P2spUDPClientManage* manage = new P2spUDPClientManage;
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    Core_BitTorrent::p2sp_udp_key_t key;
    key.address = 0x0100007F;
    key.port = 6881;
    ReadingSource source;
    const bool repair = (data[0] & 1) != 0 && datagram.size() >= P2spUDPClientManage::minimum_size;
    if (repair) {
        std::uint8_t* d = datagram.data();
        std::memcpy(key.hash, d + 8, 20);
        key.value = Core_Common::read_be64(d + 28);
        std::uint32_t a = 0, b = 0;
        P2spUDPClientManage::check_words(key.hash, a, b);
        Core_Common::write_be32(d, a);
        Core_Common::write_be32(d + 4, b);
        const std::size_t body = datagram.size() - 16;
        Core_Common::md5_digest(d + body, d, body);
        P2spUDPClientManage::scramble(d, datagram.size());
        manage->add_client(key, &source);
    }
    auto package = boost::make_shared<Core_Socket::udp_package_t>();
    package->address = key.address;
    package->port = key.port;
    package->payload.assign(datagram.begin(), datagram.end());
    manage->on_datagram(package);
    manage->remove_client(&source);
    return 0;
}
