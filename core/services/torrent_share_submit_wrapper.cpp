/*
 * Uploads a torrent to the share service as one XML element holding its hash, size and Base64
 * text, then passes the outcome to the owner.
 */
#include "core/services/torrent_share_submit_wrapper.h"

#include "core/common/base_n.h"
#include "core/common/xml_node.h"

namespace Core_P2SPClient {

TorrentShareSubmitWrapper::TorrentShareSubmitWrapper(TorrentShareSubmitCallback* owner)
    : P2SPWrapper(owner, p2sp_service_torrent_share_submit) {}

void TorrentShareSubmitWrapper::submit(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size,
                                       const Core_Common::buffer_t& torrent) {
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* node = begin_request(root);
    node->set_attribute_ansi(L"torrent_hash", info_hash.to_hex(false));
    Core_Common::xml_set_attribute_u64(*node, L"torrent_size", torrent_size);
    std::string text;
    Core_Common::base64_encode(text, torrent.data(), torrent.size());
    node->set_attribute_ansi(L"torrent_file", text);
    send(root);
}

// The head alone tells whether the submit succeeded, so the response element is ignored and the
// owner is called for failures too.
void TorrentShareSubmitWrapper::on_reply(const p2sp_result_t& head, Core_Common::xml_node_t*) {
    owner()->on_torrent_share_submit_result(head);
}

}  // namespace Core_P2SPClient
