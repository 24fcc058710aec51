// The bodies of the P2SP services' replies after deciphering: the fuzzed
// bytes are the plaintext a server would send, enciphered here with the
// service's own key and handed to the service's wrapper as the RPC client
// hands it a received reply, so that inflating, the XML and each service's
// reader of its answer are all reached. The first input byte picks the
// service and whether the rest is gzip-compressed first (odd) or taken as
// the compressed stream itself (even).
#include "core/common/compression.h"
#include "core/common/password_cipher.h"
#include "core/network/soap_client_received.h"
#include "core/services/interface_http_share_query.h"
#include "core/services/interface_mirror_query.h"
#include "core/services/interface_restrict_client_callback.h"
#include "core/services/interface_torrent_share_query.h"
#include "core/services/interface_torrent_share_submit.h"
#include "core/services/p2sp_service_table.h"
#include "core/services/restrict_client_wrapper.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace Core_P2SPClient;

struct MirrorOwner : InterfaceMirrorQuery {
    void on_mirror_query_result(const mirror_query_result_t&) override {}
};
struct HTTPShareOwner : InterfaceHTTPShareQuery {
    void on_http_share_query_result(const http_share_query_result_t&) override {}
};
struct TorrentShareOwner : InterfaceTorrentShareQuery {
    void on_torrent_share_query_result(const torrent_share_query_result_t&) override {}
};
struct SubmitOwner : InterfaceTorrentShareSubmit {
    void on_torrent_share_submit_result(const p2sp_result_t&) override {}
};
struct RestrictOwner : InterfaceRestrictClientCallback {
    void on_restrict_result(const restrict_result_t&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto service = static_cast<p2sp_service_enum>((data[0] >> 1) % p2sp_service_count);
    Core_Common::soap_client_received_t received;
    received.remote_ip = 0x0100007F;
    received.body.assign(data + 1, data + size);
    if ((data[0] & 1) != 0 && !Core_Common::gzip_buffer(received.body)) return 0;
    if (!Core_Common::encrypt_buffer_with_password(p2sp_service_info(service).key, received.body)) return 0;
    switch (service) {
        case p2sp_service_http_share: {
            HTTPShareOwner owner;
            owner.http_share_query().callback_received(received);
            break;
        }
        case p2sp_service_mirror: {
            MirrorOwner owner;
            owner.mirror_query().callback_received(received);
            break;
        }
        case p2sp_service_torrent_share_query: {
            TorrentShareOwner owner;
            owner.torrent_share_query().callback_received(received);
            break;
        }
        case p2sp_service_torrent_share_submit: {
            SubmitOwner owner;
            owner.torrent_share_submit().callback_received(received);
            break;
        }
        default: {
            RestrictOwner owner;
            owner.restrict_wrapper().callback_received(received);
            break;
        }
    }
    return 0;
}
