#pragma once
// Base of whoever asks the IP helper for the external address and
// reachability (the GUI's reachability controller). Each handler owns one
// detector, registered with the IP helper client (for the UDP probe) and with
// the RPC server (for the helper's reverse request) for the handler's life.
#include "core/network/qmip_result.h"

#include <memory>

namespace Core_QMIPClient {

class IPDetector;

class InterfaceQMIPClientHandler {
public:
    InterfaceQMIPClientHandler();
    // Stops the detector and removes both registrations.
    virtual ~InterfaceQMIPClientHandler();
    InterfaceQMIPClientHandler(const InterfaceQMIPClientHandler&) = delete;
    InterfaceQMIPClientHandler& operator=(const InterfaceQMIPClientHandler&) = delete;

    // The detection ended, or its UDP result changed; read get_result().
    virtual void qmip_callback_finished() = 0;

    qmip_result_t get_result() const;
    IPDetector& detector() { return *detector_; }

private:
    std::unique_ptr<IPDetector> detector_;
};

}  // namespace Core_QMIPClient
