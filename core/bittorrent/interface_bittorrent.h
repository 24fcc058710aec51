#pragma once
// Core module of the BitTorrent engine. It owns what the tasks share: the
// global context, the storage thread and the piece cache over it, the
// dispatcher of the UDP extra-source datagrams with its datagram meter, and
// the 10-second "PeerPicker" timer of the choke round over all tasks. While
// the storage thread and the cache exist, the tasks' engines are made over
// them (the task wrapper's engine factory). Its
// working objects are made by initialize (a second initialize replaces
// them), started by start, stopped by stop and deleted by uninitialize; in
// between other parts reach them through the getters below. GUI thread.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <boost/function.hpp>

#include <cstdint>
#include <iosfwd>

namespace Core_Common {
class timer_handle;
}

namespace Core_BitTorrent {

class P2spUDPClientManage;
class StorageThread;
struct p2sp_udp_packet_meter_t;
struct p2sp_udp_statistics_t;

// The piece cache's figures for the remote panel. Counts are 16384-byte
// slices; rates are bytes per second / 16 / 1024; hit ratios per mille.
struct piece_cache_statistics_t {
    std::uint64_t cache_bytes = 0;
    std::uint64_t pending_write_bytes = 0;
    std::uint64_t read_requests = 0;
    float read_request_rate = 0;
    std::uint64_t disk_reads = 0;
    float disk_read_rate = 0;
    std::uint16_t read_hit_ratio = 0;
    std::uint64_t write_requests = 0;
    float write_request_rate = 0;
    std::uint64_t disk_writes = 0;
    float disk_write_rate = 0;
    std::uint16_t write_hit_ratio = 0;
};

class InterfaceBitTorrent : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceBitTorrent> {
public:
    static constexpr const char* choke_timer_name = "PeerPicker";
    static constexpr std::int32_t choke_interval_seconds = 10;
    static constexpr const char* alt_peer_id_prefix = "-ZO3200-";

    ~InterfaceBitTorrent() override;

    void initialize() override;
    // Fixes both peer ids, starts the storage thread and arms the choke
    // round.
    void start() override;
    void stop() override;
    void uninitialize() override;
    void dump_status(std::ostream& out) override;

    // The choke round over all tasks, run by the "PeerPicker" timer:
    // PeerPicker's round over the started pools. Only tests install another
    // round here, to count the timer's runs (empty: PeerPicker's again).
    static void set_choke_round(boost::function<void()> round);
    static void run_choke_round();
};

// The module's working objects; null before initialize and after
// uninitialize. The piece cache is PieceCache::instance().
StorageThread* storage_thread();
Core_Common::timer_handle* peer_picker_timer();

// Zero figures while the objects are missing.
void get_piece_cache_statistics(piece_cache_statistics_t& out);
void get_p2sp_udp_statistics(p2sp_udp_statistics_t& out);

}  // namespace Core_BitTorrent
