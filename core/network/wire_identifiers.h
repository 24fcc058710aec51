#pragma once
// The two small identifiers every wire link carries: which protocol handles
// it (the index of its adaptor in the wire layer's protocol table) and which
// user asked for it (kept for status texts).
#include <cstdint>

namespace Core_Wire {

// Index into the protocol table; 0 = not yet known (an incoming link that no
// protocol has claimed).
enum wire_protocol_enum : std::uint8_t {
    wire_protocol_unknown = 0,
    wire_protocol_http_client = 1,
    wire_protocol_http_server = 2,
    wire_protocol_ftp_control = 8,
    wire_protocol_ftp_data = 9,
    wire_protocol_soap_server = 17,
    wire_protocol_soap_client = 18,
    wire_protocol_bittorrent_peer = 20,
};

// Entries of the protocol table (indexes 0 to 20).
constexpr int wire_protocol_count = 21;

enum tcp_caller_enum : std::uint8_t {
    tcp_caller_undfined = 0,
    tcp_caller_incoming = 1,
    tcp_caller_bt_task = 2,
    tcp_caller_http_task = 3,
    tcp_caller_ftp_task = 4,
    tcp_caller_offline_download = 5,
    tcp_caller_vip_download = 6,
    tcp_caller_qmip = 7,
    tcp_caller_qmsp = 8,
    tcp_caller_p2sp_hash_set_query = 9,
    tcp_caller_p2sp_hash_set_submit = 10,
    tcp_caller_p2sp_http_share_announce = 11,
    tcp_caller_p2sp_http_share_query = 12,
    tcp_caller_p2sp_mirror_query = 13,
    tcp_caller_p2sp_mirror_submit = 14,
    tcp_caller_p2sp_task_info_query = 15,
    tcp_caller_p2sp_torrent_share_query = 16,
    tcp_caller_p2sp_torrent_share_submit = 17,
    tcp_caller_p2sp_restrict_query = 18,
    tcp_caller_http_client_auto_update = 19,
    tcp_caller_http_torrent_download_dlg = 20,
    tcp_caller_http_task_dlg_size_query = 21,
    tcp_caller_http_partner_download = 22,
    tcp_caller_http_dht_download_torrent = 23,
    tcp_caller_http_tracker = 24,
    tcp_caller_http_p2pcache_check = 25,
    tcp_caller_http_soft_update_check = 26,
    tcp_caller_http_fav_download_torrent = 27,
    tcp_caller_http_fav_download_xml = 28,
    tcp_caller_http_video_snap_query = 29,
    tcp_caller_http_video_snap_submit = 30,
    tcp_caller_http_web_login_query = 31,
    tcp_caller_http_bt_task_p2sp = 32,
};

// The value's name as status texts show it ("tcp_caller_bt_task"); a value
// above 32 is "tcp_caller_error".
const char* tcp_caller_name(std::uint8_t caller);

}  // namespace Core_Wire
