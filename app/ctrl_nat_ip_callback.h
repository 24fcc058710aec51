#pragma once
// Watches the computer's local address. When it changes, asks the router to
// forward the listening port (TCP and UDP) to the new address and, once that
// attempt is over, runs the reachability check again. Owns the reachability
// check controller. One instance at a time, registered as the client
// status's local-address callback for its life; GUI thread only.
#include "core/common/client_status.h"
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"

#include <cstdint>

class CtrlNatIpCallBack final : public Core_Common::InterfaceClientStatusIPCallback,
                                public Core_Common::Singleton<CtrlNatIpCallBack> {
public:
    static constexpr const wchar_t* mapping_name = L"QuillmarVuru";
    static constexpr std::uint32_t poll_interval_ms = 500;

    // Registers for local-address changes and replaces the reachability
    // check controller by a new one.
    CtrlNatIpCallBack();
    // Deletes the check controller, cancels the poll and leaves the client
    // status without a callback when it was this object.
    ~CtrlNatIpCallBack() override;

    // Deletes the existing instance and makes a new one the instance.
    static CtrlNatIpCallBack* create();
    static void destroy();

    // A changed address (network order) starts a port mapping.
    void on_local_ip_changed(const std::uint32_t& ip) override;
    // Maps the listening port to the local address, unless the address is 0
    // or 127.0.0.1 or no port is chosen yet, and polls until that ends.
    void do_check_port();

    std::uint32_t local_ip() const { return local_ip_; }
    const Core_Common::timer_handle& poll_timer() const { return poll_timer_; }

private:
    void on_poll();

    std::uint32_t local_ip_ = 0;
    Core_Common::timer_handle poll_timer_;
};
