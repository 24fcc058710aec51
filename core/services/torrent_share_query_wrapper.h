#pragma once
// The client of the torrent share service's queries: whether the service
// holds a torrent (existence), or the torrent's bytes.
#include "core/common/byte_values.h"
#include "core/common/vector_buffer.h"
#include "core/services/torrent_share_query_callback.h"
#include "core/services/p2sp_wrapper.h"

#include <cstdint>

namespace Core_P2SPClient {


struct torrent_share_query_result_t {
    // An existence query: code 0 = held, 6 (NO_RECORD) = not held.
    p2sp_result_t head;
    // Only from a successful query for the bytes.
    Core_Common::buffer_t torrent;
};

class TorrentShareQueryWrapper : public P2SPWrapper<TorrentShareQueryCallback> {
public:
    enum mode_enum { mode_file = 1, mode_exists = 2 };

    explicit TorrentShareQueryWrapper(TorrentShareQueryCallback* owner);

    void query_torrent_file(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size);
    void query_exists(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size);

protected:
    void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) override;

private:
    void query(int mode, const wchar_t* element, const Core_Common::sha1_hash_t& info_hash,
               std::uint64_t torrent_size);
};

}  // namespace Core_P2SPClient
