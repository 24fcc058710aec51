#pragma once
// The client of the HTTP share service: asks, for one task, who shares its
// files (by the torrent while the task lacks per-file hashes, else by its
// files), which torrents the service supervises, and when to ask again.
#include "core/common/byte_values.h"
#include "core/services/p2sp_file_id.h"
#include "core/services/http_share_query_callback.h"
#include "core/services/p2sp_wrapper.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_P2SPClient {


// One user sharing a file.
struct http_share_user_t {
    // http://ip[:port]/data?fid=..&size=..[&sv=..]&v=..
    std::string url;
    std::uint16_t version_major = 0;
    std::uint16_t version_minor = 0;
    std::string type;  // as the service sent it
};

// One file as the service knows it.
struct http_share_file_t {
    // This record's own result (SUPERVISE marks a supervised file).
    Core_Common::service_error_t head;
    Core_Common::sha1_hash_t file_sha1;
    std::uint64_t file_size = 0;
    Core_Common::sha1_hash_t torrent_hash;
    std::uint64_t torrent_size = 0;
    std::array<std::uint8_t, 16> ed2k{};
    std::vector<http_share_user_t> users;
};

struct http_share_query_result_t {
    p2sp_result_t head;
    // Ascending by the service's "torrent_file_index"; a repeated index keeps
    // the first record.
    std::vector<http_share_file_t> files;
    std::vector<Core_Common::sha1_hash_t> supervised;
    std::uint32_t update_interval = 0;  // seconds; 0 when the service named none
};

// The version text of the sharing protocol: major "." (minor / 10)
// (minor % 10); 1 and 9 give "1.09".
std::string http_share_version_text(unsigned major, unsigned minor);

class HTTPShareQueryWrapper : public P2SPWrapper<HTTPShareQueryCallback> {
public:
    explicit HTTPShareQueryWrapper(HTTPShareQueryCallback* owner);

    // By the torrent: its info hash and total size.
    void query_torrent(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size);
    // By the files, in list order; a non-zero info hash also asks whether the
    // service supervises that torrent.
    void query_files(const std::vector<p2sp_file_id_t>& files, const Core_Common::sha1_hash_t& info_hash);

protected:
    void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) override;
};

}  // namespace Core_P2SPClient
