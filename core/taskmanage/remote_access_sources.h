#pragma once
// Figures of other parts that the remote panel shows but reaches only
// through a host: the BitTorrent module's upload-slot counters, the
// piece-cache statistics and the UDP socket's port. With nothing installed
// the panel shows zeros.
#include <array>
#include <cstdint>

namespace Core_RemoteAccess {

struct panel_global_figures_t {
    std::array<std::int32_t, 6> upload_slots{};
    std::uint64_t cache_size = 0;
    std::uint64_t cache_pending = 0;  // bytes waiting to be written
    std::uint64_t read_requests = 0;
    std::uint64_t write_requests = 0;
    std::uint64_t disk_reads = 0;
    std::uint64_t disk_writes = 0;
    float read_request_rate = 0;
    float write_request_rate = 0;
    float disk_read_rate = 0;
    float disk_write_rate = 0;
    std::int32_t read_hit_permille = 0;
    std::int32_t write_hit_permille = 0;
    std::uint16_t udp_port = 0;  // 0 while the UDP socket is closed
};

class RemoteAccessSources {
public:
    virtual ~RemoteAccessSources() = default;
    virtual void get_global_figures(panel_global_figures_t& figures) = 0;
};

// Null by default; the installer keeps the object alive while installed.
RemoteAccessSources* remote_access_sources();
void set_remote_access_sources(RemoteAccessSources* sources);

}  // namespace Core_RemoteAccess
