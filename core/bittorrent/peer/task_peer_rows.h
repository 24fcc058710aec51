#pragma once
// Display rows of a peer pool's lists and the peer figures of the task's
// status snapshot, read from the pool's peer objects and address records.
// Read-only; GUI thread.
#include "core/bittorrent/base/task_display_rows.h"

#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentPeerPool;

peer_pool_figures_t peer_pool_figures(const BitTorrentPeerPool& pool);
void connected_peer_rows(const BitTorrentPeerPool& pool, std::vector<peer_info_t>& rows);
// "connecting[<failures>]:<seconds connecting>".
void connecting_peer_rows(const BitTorrentPeerPool& pool, std::vector<peer_info_t>& rows);
// Seen "seen[<filing>]:<seconds>", new "new added", dead
// "dead[<failures>]:<seconds>" and banned "banned: <seconds left>" records;
// addresses whose next attempt starts encrypted read "[DHEv2]" (our
// family's long padding) or "[DHE]" (the standard one), with "*" in front
// when dead; addresses reached plain carry no mark.
void known_peer_rows(const BitTorrentPeerPool& pool, std::vector<peer_info_t>& rows);

}  // namespace Core_BitTorrent
