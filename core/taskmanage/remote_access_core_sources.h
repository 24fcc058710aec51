#pragma once
// The remote panel's global figures as this process has them: the choke
// round's upload-slot counters and the piece cache's statistics from the
// BitTorrent module, and the UDP socket's port. The panel module installs
// one while it runs; each figure reads 0 while its owner is not running.
#include "core/taskmanage/remote_access_sources.h"

namespace Core_RemoteAccess {

class RemoteAccessCoreSources : public RemoteAccessSources {
public:
    // The first six choke-round counters: the slots given to ranked
    // traders, to traders by credit, to new peers, to new peers by credit,
    // to upload-only peers and to upload-only peers at the low rate.
    static constexpr std::size_t upload_slot_counters = 6;

    void get_global_figures(panel_global_figures_t& figures) override;
};

}  // namespace Core_RemoteAccess
