/*
 * Turns a caller number into its status text by indexing a constant table of string literals. The
 * pointer returned stays valid for the whole run and must not be freed.
 */
#include "core/network/wire_identifiers.h"

#include <array>

namespace Core_Wire {
namespace {

// A name's position is its tcp_caller_enum value: index 2 must stay "tcp_caller_bt_task". A new
// enum value needs both a larger size and a name at its index, since a size raised alone leaves a
// null pointer at the end.
constexpr std::array<const char*, 33> caller_names = {
    "tcp_caller_undfined",
    "tcp_caller_incoming",
    "tcp_caller_bt_task",
    "tcp_caller_http_task",
    "tcp_caller_ftp_task",
    "tcp_caller_offline_download",
    "tcp_caller_vip_download",
    "tcp_caller_qmip",
    "tcp_caller_qmsp",
    "tcp_caller_p2sp_hash_set_query",
    "tcp_caller_p2sp_hash_set_submit",
    "tcp_caller_p2sp_http_share_announce",
    "tcp_caller_p2sp_http_share_query",
    "tcp_caller_p2sp_mirror_query",
    "tcp_caller_p2sp_mirror_submit",
    "tcp_caller_p2sp_task_info_query",
    "tcp_caller_p2sp_torrent_share_query",
    "tcp_caller_p2sp_torrent_share_submit",
    "tcp_caller_p2sp_restrict_query",
    "tcp_caller_http_client_auto_update",
    "tcp_caller_http_torrent_download_dlg",
    "tcp_caller_http_task_dlg_size_query",
    "tcp_caller_http_partner_download",
    "tcp_caller_http_dht_download_torrent",
    "tcp_caller_http_tracker",
    "tcp_caller_http_p2pcache_check",
    "tcp_caller_http_soft_update_check",
    "tcp_caller_http_fav_download_torrent",
    "tcp_caller_http_fav_download_xml",
    "tcp_caller_http_video_snap_query",
    "tcp_caller_http_video_snap_submit",
    "tcp_caller_http_web_login_query",
    "tcp_caller_http_bt_task_p2sp",
};

}  // namespace

// As caller is unsigned, the upper test is enough.
const char* tcp_caller_name(std::uint8_t caller) {
    return caller < caller_names.size() ? caller_names[caller] : "tcp_caller_error";
}

}  // namespace Core_Wire
