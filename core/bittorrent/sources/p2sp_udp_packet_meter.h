#pragma once
// The datagram meter of the UDP extra sources: the limiter counts datagrams
// sent (the sources consult its quota, 40 a second, before they send) and
// the meter datagrams received. The BitTorrent module owns the process's
// one; the sending side counts on the GUI thread and the receiving side on
// the UDP receive thread, each in its own member.
#include "core/common/speed_limiter.h"
#include "core/common/speed_meter.h"

namespace Core_BitTorrent {

struct p2sp_udp_packet_meter_t {
    static constexpr std::int32_t datagrams_per_second = 40;

    p2sp_udp_packet_meter_t() { sent.limit = datagrams_per_second; }

    Core_Common::SpeedLimiter sent;
    Core_Common::SpeedMeter<21> received;
};

// The process's meter, or null outside the BitTorrent module's initialise ..
// uninitialise.
p2sp_udp_packet_meter_t* p2sp_udp_packet_meter();

}  // namespace Core_BitTorrent
