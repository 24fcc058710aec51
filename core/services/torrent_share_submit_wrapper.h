#pragma once
// The client of the torrent share service's submit: uploads a torrent the
// service lacks.
#include "core/common/byte_values.h"
#include "core/common/vector_buffer.h"
#include "core/services/torrent_share_submit_callback.h"
#include "core/services/p2sp_wrapper.h"

#include <cstdint>

namespace Core_P2SPClient {


class TorrentShareSubmitWrapper : public P2SPWrapper<TorrentShareSubmitCallback> {
public:
    explicit TorrentShareSubmitWrapper(TorrentShareSubmitCallback* owner);

    // The torrent goes as one Base64 attribute without line breaks.
    void submit(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size,
                const Core_Common::buffer_t& torrent);

protected:
    void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) override;
};

}  // namespace Core_P2SPClient
