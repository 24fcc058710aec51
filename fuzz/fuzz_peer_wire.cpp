// The peer wire as a remote peer meets it: a real running task of the
// BitTorrent module (its peer pool, piece manager and storage) behind the
// network core's listening port on 127.0.0.1, and each input sent on a fresh
// TCP connection to it. With the first input byte odd, a plain BitTorrent
// handshake for the task's torrent (extension protocol and DHT, and the own
// family's mark when the second bit is set too) goes first, so that the rest reaches message framing
// and dispatch: the extension handshake, ut_metadata, ut_pex and the own
// family's messages; even, the bytes are the connection's first bytes
// (plain or encrypted handshakes). With the third bit set the harness runs
// the message stream encryption's key exchange as the initiating peer and
// sends all of it encrypted, so that the encrypted handshake and messages
// are reached as well. Every connection comes from another
// loopback address and peer id, so that one input's ban does not shut out
// the next.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_map.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/common/dh_key_exchange.h"
#include "core/common/digest.h"
#include "core/common/rc4_cipher.h"
#include "core/network/interface_socket.h"
#include "fuzz/bittorrent_host.h"
#include "fuzz/loopback_exchange.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string sha1_text(const std::string& bytes) {
    std::uint8_t digest[20];
    Core_Common::sha1_digest(bytes.data(), bytes.size(), digest, false);
    return std::string(reinterpret_cast<const char*>(digest), 20);
}

class PeerWireHost {
public:
    static PeerWireHost& get() {
        static PeerWireHost* host = [] {
            auto* made = new PeerWireHost;
            // The core's threads stop before the process's static objects
            // that they use go away.
            std::atexit([] { get().shut_down(); });
            return made;
        }();
        return *host;
    }

    void shut_down() {
        Core_Socket::close_tcp_listeners();
        bittorrent_.do_stop();
        stack_.shutdown();
    }

    void exchange(std::uint32_t source, const std::string& bytes) {
        qv_fuzz::loopback_exchange(stack_, port_, source, bytes);
    }

    // The same bytes behind the message stream encryption, as the
    // initiating side: our public key, then (once the task's key is read)
    // HASH('req1', S), HASH('req2', SKEY) xor HASH('req3', S) and, through
    // RC4 with keyA, VC, the crypto offer (RC4), no padding, no initial
    // payload, and the bytes.
    void exchange_encrypted(std::uint32_t source, const std::string& bytes) {
        Core_Common::DHKeyExchange dh;
        dh.generate_keys();
        const std::uint8_t* skey = info_hash().data();
        qv_fuzz::loopback_exchange(stack_, port_, source, dh.public_key, [&](const std::string& received) {
            if (received.size() < Core_Common::DHKeyExchange::key_bytes) return std::string();
            dh.compute_secret(reinterpret_cast<const std::uint8_t*>(received.data()));
            if (dh.secret.empty()) return std::string("\0", 1);
            dh.compute_req1_hash();
            const std::string skey_text(reinterpret_cast<const char*>(skey), 20);
            const std::string req3 = sha1_text("req3" + dh.secret);
            const Core_BitTorrent::info_hash_t req2 = Core_BitTorrent::dhe_req2_key(skey);
            std::string out = dh.req1_hash;
            for (int i = 0; i < 20; ++i) out += static_cast<char>(req2[i] ^ static_cast<std::uint8_t>(req3[i]));
            std::string stream(8, '\0');
            stream += std::string("\0\0\0\x02", 4) + std::string(4, '\0') + bytes;
            const std::string key_a = sha1_text("keyA" + dh.secret + skey_text);
            Core_Common::RC4Cipher cipher;
            cipher.set_key(reinterpret_cast<const std::uint8_t*>(key_a.data()), key_a.size());
            cipher.process(reinterpret_cast<std::uint8_t*>(stream.data()), stream.size());
            return out + stream;
        });
    }

    const Core_Common::sha1_hash_t& info_hash() const { return task_->info_hash(); }

private:
    PeerWireHost() {
        Core_Socket::set_default_idle_timeout(0);
        bittorrent_.do_initialize();
        Core_BitTorrent::bt_global_context_t* context = Core_BitTorrent::global_context();
        context->disk.buffered_io = true;
        context->disk.cache_min_mib = 6;
        context->bt.no_choke_round = true;
        bittorrent_.do_start();
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &adaptor_);
        port_ = qv_test::unused_port();
        Core_Socket::set_configured_listen_port(port_);
        if (!Core_Socket::open_tcp_listeners({port_})) std::abort();

        const std::filesystem::path folder = qv_fuzz::make_scratch_folder();
        owner_.create_task();
        owner_.set_detail_file_path((folder / "detail.xml").wstring());
        owner_.set_save_path({folder.wstring(), L"content", false});
        owner_.set_torrent_data(qv_fuzz::sample_torrent());
        if (!owner_.load_torrent()) std::abort();
        task_ = dynamic_cast<Core_BitTorrent::BitTorrentTask*>(owner_.engine());
        owner_.start();
        if (!stack_.pump_until([&] { return task_->state() == Core_BitTorrent::task_state_run; })) std::abort();
        Core_BitTorrent::task_map_insert(task_->info_hash(), task_);
    }

    qv_test::WireStack stack_;
    Core_Wire::InterfaceWireCallbackPeerTemplate<Core_BitTorrent::InterfaceBitTorrentProtocol> adaptor_;
    Core_BitTorrent::InterfaceBitTorrent bittorrent_;
    qv_fuzz::AdmittingOwner owner_;
    Core_BitTorrent::BitTorrentTask* task_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    PeerWireHost& host = PeerWireHost::get();
    static std::uint32_t serial = 0;
    const std::uint32_t source = qv_fuzz::loopback_source(serial++);
    std::string bytes;
    if (data[0] & 1) {
        bytes.assign("\x13" "BitTorrent protocol", 20);
        // Reserved: extension protocol and DHT, and with the second bit of
        // the first byte the own family's mark.
        const bool family = (data[0] & 2) != 0;
        const std::uint8_t reserved[8] = {std::uint8_t(family ? 'e' : 0), std::uint8_t(family ? 'x' : 0), 0, 0, 0,
                                          0x10, 0, 0x01};
        bytes.append(reinterpret_cast<const char*>(reserved), 8);
        bytes.append(reinterpret_cast<const char*>(host.info_hash().data()), 20);
        std::string peer_id = "-qB4250-";
        peer_id += std::to_string(100000000000ull + serial).substr(0, 12);
        bytes += peer_id;
    }
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 4) {
        host.exchange_encrypted(source, bytes);
    } else {
        host.exchange(source, bytes);
    }
    return 0;
}
