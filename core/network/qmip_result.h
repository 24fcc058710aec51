#pragma once
// The outcome of one detection of the IP helper client.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace Core_QMIPClient {

enum qmip_state_enum {
    qmip_state_idle = 0,
    qmip_state_announced = 1,
    qmip_state_answered = 2,
};

struct qmip_result_t {
    // 0 (system category) or a code of qmipclient_category().
    boost::system::error_code error;
    // The external address and port the helper saw; address in network order.
    std::uint32_t remote_address = 0;
    std::uint32_t remote_port = 0;
    int state = qmip_state_idle;
    std::string country;
    // Milliseconds from the announce to the answer and to the reverse request.
    std::uint32_t answer_time = 0;
    std::uint32_t reverse_time = 0;
    // The helper's reverse TCP request arrived.
    bool tcp_reachable = false;
    // The helper's UDP probe arrived.
    bool udp_reachable = false;
};

}  // namespace Core_QMIPClient
