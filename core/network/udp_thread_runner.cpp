/*
 * Runs a given body on one thread at a time and ends it by flag, event and join.
 */
#include "core/network/udp_thread_runner.h"

namespace Core_Socket {

UDPThreadRunner::~UDPThreadRunner() { stop(); }

void UDPThreadRunner::start(int fd, const std::string& name, std::function<void(int)> body) {
    stop();
    // The old thread has been joined by now, so clearing these cannot hide its stop from it.
    stop_event_.reset();
    stopping_.store(false);
    thread_.start([body = std::move(body), fd] { body(fd); }, name, Core_Common::thread_helper::normal);
    running_ = true;
}

void UDPThreadRunner::stop() {
    if (!running_) return;
    stopping_.store(true);
    stop_event_.set();
    thread_.join();
    running_ = false;
}

}  // namespace Core_Socket
