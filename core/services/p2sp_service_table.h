#pragma once
// What each of the maker's P2SP services needs for one call: where its
// request elements go, its text key, default port, the wire layer's caller
// id, the RPC method id, where the reply's head sits and the log label of the
// chosen host. Also the process-wide server lists that the calls draw from.
#include <cstdint>
#include <string>
#include <vector>

namespace Core_P2SPClient {

enum p2sp_service_enum {
    p2sp_service_http_share = 0,
    p2sp_service_mirror = 1,
    p2sp_service_torrent_share_query = 2,
    p2sp_service_torrent_share_submit = 3,
    p2sp_service_restrict = 4,
    p2sp_service_count = 5,
};

// The server lists. The task controller fills the mirror and share lists at
// start-up; a service whose list is empty calls the empty host, which fails
// in the RPC layer.
enum p2sp_server_list_enum {
    p2sp_list_mirror_query = 0,
    p2sp_list_mirror_submit = 1,
    p2sp_list_mirror_file = 2,
    p2sp_list_user_mirror = 3,
    // The second user-mirror list: the one the HTTP share queries use.
    p2sp_list_http_share = 4,
    p2sp_list_torrent_share = 5,
    p2sp_list_restrict = 6,
    p2sp_list_count = 7,
};

struct p2sp_service_info_t {
    // Element names under the root "Quillmar": the service element first,
    // then the operation element(s); the last one carries the common
    // attributes.
    std::vector<std::wstring> element_path;
    const char* key;
    std::uint16_t default_port;
    std::uint8_t caller;  // Core_Wire::tcp_caller_enum
    std::uint32_t method_id;
    const wchar_t* reply_path;
    const char* host_label;
    p2sp_server_list_enum server_list;
};

// The key text of the P2SP services and of the restriction service.
extern const char* const p2sp_services_key;
extern const char* const p2sp_restrict_key;

const p2sp_service_info_t& p2sp_service_info(p2sp_service_enum service);

// Server texts ("host" or "host:port"), replaced whole; out-of-range lists
// are ignored (set) or empty (get). Guarded by a lock.
void set_p2sp_servers(p2sp_server_list_enum list, const std::vector<std::string>& servers);
std::vector<std::string> get_p2sp_servers(p2sp_server_list_enum list);

}  // namespace Core_P2SPClient
