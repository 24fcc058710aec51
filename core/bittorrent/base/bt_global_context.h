#pragma once
// Settings the BitTorrent side shares between tasks: the client's two peer
// ids and every BitTorrent-wide option. The BitTorrent module creates the one
// context when it initialises and fills the peer ids when it starts; the
// application writes its options once before its task exists, so readers on
// any thread read it without a lock.
#include "core/bittorrent/base/client_family.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace Core_BitTorrent {

struct bt_disk_options_t {
    bool buffered_io = false;      // off: download files are opened unbuffered
    bool read_cache = true;        // the piece cache also serves reads
    bool verify_writes = false;    // written data is read back and compared
    std::int32_t cache_min_mib = 5;   // 0 switches the piece cache off
    std::int32_t cache_max_mib = 50;
    std::int32_t evict_idle = 1;      // a flag kept in a 32-bit slot; readers test its low byte
    std::int32_t memory_reserve_mib = 50;
    std::int32_t write_stop_mib = 50;    // a task stops requesting slices above this much pending write data
    std::int32_t write_resume_mib = 10;  // ... and resumes below this
};

struct bt_options_t {
    std::int32_t encryption = 1;         // 0 off, 3 required, other values on
    std::int32_t encryption_out = 0;     // with `encryption`, 2 or 3 starts outgoing connections encrypted
    std::int32_t p2sp_source_kinds = 0;  // 0 HTTP only, 1 UDP only, 2 both
    std::int32_t peer_filter = 1;        // 0 off, 1 slow foreign peers unwanted, 2 also refuse "XL"/"SD"

    // These 14 flags lie together in this order.
    bool sequential_download = true;
    bool choke_switch_a = false;
    bool choke_switch_b = false;
    bool choke_switch_c = false;
    bool choke_switch_d = false;
    bool no_choke_round = false;  // the choke round does nothing; new connections are unchoked at once
    bool passive = false;         // no outgoing peer connections; tracker peers ignored
    bool reserved_a = true;
    bool mirror_query = true;
    bool p2sp_enabled = true;
    bool reserved_b = false;
    bool torrent_share_query = true;
    bool reserved_c = false;
    bool use_alt_peer_id = false;  // present `alt_peer_id` instead of `peer_id`

    std::int32_t slow_peer_seconds = 60;
    std::int32_t slow_peer_bytes = 1024;
    std::int32_t pool_limit = 50;  // 0: each pool derives its limit from the task
    std::int32_t upload_rate_max = 0;
    std::int32_t upload_rate_min = 0;
    std::string refused_clients_text;  // comma list of client codes, see set_refused_clients
    // Asked about the IPv4 address (network byte order) of an incoming peer;
    // false refuses it. Empty: every peer is accepted.
    std::function<bool(std::uint32_t)> incoming_filter;

    // Member-wise, the text and the filter included.
    bt_options_t& operator=(const bt_options_t&) = default;
};

struct bt_global_context_t {
    bt_global_context_t();

    std::uint8_t peer_id[20];      // random until the module starts
    std::uint8_t alt_peer_id[20];  // random until the module starts
    bt_disk_options_t disk;

    // The seven option bytes.
    bool keep_files = true;  // reading does not create missing files; closing does not cut files back
    bool unfinished_suffix = true;
    bool hash_check_below_normal = true;
    bool verify_after_download = false;
    bool hash_check_existing = true;
    bool mark_downloaded_files = true;
    bool ask_before_hash = false;

    bt_options_t bt;
    bool family_extensions = true;
    std::uint32_t choke_counters[13] = {};
    std::set<int> refused_clients;  // client_family_enum values, see set_refused_clients
};

// The process-wide context; null before the BitTorrent module initialises and
// after it uninitialises.
bt_global_context_t* global_context();
// Replaces the context by a freshly constructed one (the old one is deleted).
bt_global_context_t* create_global_context();
// Deletes the context and clears the pointer.
void destroy_global_context();
// The options in force: the context's, or the defaults while none exists.
const bt_global_context_t& global_options();

// The 20 bytes every handshake announces: `alt_peer_id` when the options ask
// for it, else `peer_id`; 20 zero bytes while no context exists.
const std::uint8_t* current_peer_id();

// Rebuilds `refused_clients` from a comma list of two-letter codes ("ut,xl"):
// exact, case-sensitive matches only, and no more than the first ten pieces.
void set_refused_clients(bt_global_context_t& context, std::string text);

// A name of the padding family: at least 19 characters, beginning with
// "_____padding_file_". Torrents mark padding files with the attribute "p"
// instead, which is what the layout goes by: a real file may be named so.
bool is_padding_file_name(const std::wstring& name);

// The name the detail file gives the padding after a file:
// "_____padding_file_" + a decimal count + "_____". Reading the detail file
// back goes by this exact form, and the layout keeps real files off it.
bool is_padding_entry_name(const std::wstring& name);
std::wstring padding_entry_name(unsigned count);

// A torrent file's "attr" text marks padding with "p".
bool is_padding_attribute(const std::string& attr);

}  // namespace Core_BitTorrent
