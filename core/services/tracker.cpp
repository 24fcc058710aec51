/*
 * Connects a task with its tracker list: figures flow from the task into each announce, and peers,
 * events and log lines flow back. The list calls in through the callback methods, which check
 * task_ first, because a Tracker may exist without a task just to hold a list.
 */
#include "core/services/tracker.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/common/core_globals.h"
#include "core/common/interface_client_status.h"
#include "core/network/interface_socket.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_task_handler.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Core_BitTorrent {

using namespace Core_TrackerClient;

namespace {

// An address a peer can be reached at: not 0.0.0.0, not multicast or
// broadcast, and a port other than 0. Trackers do hand out such entries.
bool reachable(const tracker_peer_t& peer) {
    // The address is in network order, so it is swapped before the tests. A top nibble of 0xE is
    // multicast; from 0xF0000000 up lie the reserved range and broadcast.
    const std::uint32_t host = ntohl(peer.ip);
    return host != 0 && (host >> 28) != 0xE && host < 0xF0000000u && peer.port != 0;
}

}  // namespace

Tracker::Tracker(TrackerTaskHandler* task) : task_(task), owned_list_(std::make_unique<TrackerClientList>(this)) {
    list_ = owned_list_.get();
}

Tracker::~Tracker() {
    // The list goes while this object is still whole, so a callback made by its tiers during their
    // deletion still reaches valid members.
    owned_list_.reset();
    list_ = nullptr;
}

void Tracker::get_tracker_tiers(std::vector<std::vector<std::string>>& tiers) const {
    tiers.clear();
    std::vector<tracker_tier_info_t> listed;
    bool dht_enabled = false;
    list_->list_trackers(listed, dht_enabled);
    for (const tracker_tier_info_t& tier : listed) {
        tiers.emplace_back();
        for (const tracker_entry_t& entry : tier.entries) tiers.back().push_back(entry.url);
    }
}

void Tracker::get_announce_params(announce_params_t& params) {
    if (task_ != nullptr) {
        const std::size_t known = task_->peer_count();
        // The fewer peers are known, the more are asked for: 99 known asks for 200, 100 asks for
        // 100, and 500 asks for 50.
        params.numwant = known < 100 ? 200 : known < 500 ? 100 : 50;
        task_->get_info_hash(params.info_hash);
    }
    // Without a global context the ids stay as the caller set them; TrackerClient zeroes them
    // beforehand.
    if (const bt_global_context_t* context = global_context()) {
        std::memcpy(params.peer_id, context->peer_id, 20);
        std::memcpy(params.alternate_peer_id, context->alt_peer_id, 20);
    }
    Core_Common::client_status_snapshot_t status;
    Core_Common::InterfaceClientStatus::get_status(status);
    params.local_ip = status.local_ip;
    params.is_wan = status.reachable != 0;
    params.tcp_port = Core_Socket::get_listen_port();
    // A zero UDP port also keeps TrackerClient from sending its second, UDP port announce.
    params.udp_port = 0;
    params.want_udp = false;
    if (task_ != nullptr) {
        params.uploaded = task_->peer_uploaded();
        // The smaller count is reported: 500 bytes from peers with 480 in the piece manager gives
        // 480.
        params.downloaded = std::min(task_->peer_downloaded(), task_->piece_downloaded());
        params.left = task_->bytes_left();
    }
}

// The cap grows with the running time: a wait of 3000 seconds becomes 1200 in the first half hour,
// 1800 up to two hours, and stays 3000 later. The floor is 60, which is also the result for 0.
void Tracker::adjust_announce_interval(unsigned& seconds) {
    const std::int64_t ran = task_ != nullptr ? task_->elapsed_seconds() : 0;
    const unsigned cap = ran < 1800 ? 1200u : ran < 7200 ? 1800u : 3600u;
    seconds = std::max(std::min(seconds, cap), 60u);
}

void Tracker::on_peers_received(const std::vector<tracker_peer_t>& peers, tracker_source_enum source) {
    if (task_ == nullptr || !task_->is_running() || global_options().bt.passive) return;
    // Sources 0 to 4 keep their number in the pool; others become peer_source_unknown.
    const auto pool_source = static_cast<Core_BitTorrent::peer_source_enum>(
        source >= 0 && source <= 4 ? static_cast<int>(source) : peer_source_unknown);
    if (source == tracker_source_http || source == tracker_source_udp) {
        // The logged number is what the tracker sent, before unreachable entries are dropped
        // below.
        task_->event_log().add_event_param(event_peers_from_tracker, L"PEER_NUM", std::to_wstring(peers.size()));
    } else if (source == 4) {
        task_->event_log().add_event_param(event_peers_from_other, L"PEER_NUM", std::to_wstring(peers.size()));
    }
    for (tracker_peer_t peer : peers) {
        if (!reachable(peer)) continue;
        peer.source = pool_source;
        task_->peer_put_into_new(peer);
    }
}

void Tracker::on_announce_done() {
    if (task_ == nullptr) return;
    task_->event_log().add_event(event_tier_switched);
    // The connections close, as a new tier is a new announce; the addresses
    // and bans stay, and a working peer is not lost for want of this
    // tier's answer.
    task_->close_all_peers();
    // Redialling must follow the close, which would otherwise take down the new connections too.
    task_->redial_known_peers();
}

void Tracker::debug_log(const std::wstring& text) {
    if (task_ != nullptr) task_->event_log().debug_info(text);
}

void Tracker::tracker_log(int entry_id, int level, const std::wstring& text) {
    if (task_ != nullptr) task_->event_log().add_tracker_log(text, entry_id, level);
}

void Tracker::log_normal(int entry_id, const std::wstring& text) { tracker_log(entry_id, level_normal, text); }
void Tracker::log_error(int entry_id, const std::wstring& text) { tracker_log(entry_id, level_error, text); }
void Tracker::log_warning(int entry_id, const std::wstring& text) { tracker_log(entry_id, level_warning, text); }

void Tracker::log_debug(int entry_id, const std::wstring& text) {
    if (Core_Common::core_debug_enabled.load()) tracker_log(entry_id, level_debug, text);
}

}  // namespace Core_BitTorrent
