/*
 * Sends the two torrent share queries as XML and turns their replies into a result for the owner.
 * Both go through query(), which notes the mode; on_reply() uses it to tell whether torrent bytes
 * are due. The mode is a single value, so a reply is read by the latest query's mode.
 */
#include "core/services/torrent_share_query_wrapper.h"

#include "core/common/base_n.h"
#include "core/common/xml_node.h"

namespace Core_P2SPClient {

TorrentShareQueryWrapper::TorrentShareQueryWrapper(TorrentShareQueryCallback* owner)
    : P2SPWrapper(owner, p2sp_service_torrent_share_query) {}

void TorrentShareQueryWrapper::query(int mode, const wchar_t* element, const Core_Common::sha1_hash_t& info_hash,
                                     std::uint64_t torrent_size) {
    request_mode_ = mode;
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* item = begin_request(root)->add_child(element);
    item->set_attribute_ansi(L"torrent_hash", info_hash.to_hex(false));
    Core_Common::xml_set_attribute_u64(*item, L"torrent_size", torrent_size);
    send(root);
}

void TorrentShareQueryWrapper::query_torrent_file(const Core_Common::sha1_hash_t& info_hash,
                                                  std::uint64_t torrent_size) {
    query(mode_file, L"Query", info_hash, torrent_size);
}

void TorrentShareQueryWrapper::query_exists(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size) {
    query(mode_exists, L"Exists", info_hash, torrent_size);
}

void TorrentShareQueryWrapper::on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) {
    torrent_share_query_result_t result;
    result.head = head;
    // An existence query is answered by the head alone, and a failed reply carries no bytes to
    // read.
    if (response && !head.failed() && request_mode_ != mode_exists) {
        std::string text;
        if (response->get_attribute_ansi(L"torrent_file", text)) {
            std::string bytes;
            Core_Common::base64_decode(bytes, text.data(), text.size());
            Core_Common::buffer_assign_string(result.torrent, bytes);
        } else {
            // A successful reply without the attribute becomes a protocol error, so the owner
            // never takes a missing torrent for a success.
            result.head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
            result.head.error.message = L"Invalid Protocol.";
        }
    }
    owner()->on_torrent_share_query_result(result);
}

}  // namespace Core_P2SPClient
