#pragma once
// The "UDPSend" thread: whenever it is woken it sends the datagrams the layer
// above has queued (InterfaceSocketCallback::get_udp_send), one at a time and
// no faster than the process-wide pacing interval allows.
#include "core/common/timestamp.h"
#include "core/network/udp_package.h"
#include "core/network/udp_thread_runner.h"
#include "platform/auto_reset_event.h"

#include <cstdint>
#include <string>

namespace Core_Socket {

// The least time between two datagrams, in milliseconds (the module host sets
// 10); 0 sends as fast as the queue gives. Any thread.
void set_udp_send_interval(std::uint32_t milliseconds);
std::uint32_t udp_send_interval();
// Datagrams that waited for the interval before they went out, since the
// process started. Any thread.
std::uint64_t udp_paced_sends();

// How a host text that is not a dotted address becomes an address (network
// order): a blocking look-up on the send thread. Replaceable (null: the
// system's look-up), for tests.
using udp_host_lookup_t = bool (*)(const std::string& host, std::uint32_t& address);
void set_udp_host_lookup(udp_host_lookup_t lookup);

class UDPSendThread {
public:
    // After a send that failed or went out short the datagram is dropped and
    // the thread pauses this long.
    static constexpr std::uint32_t failed_send_pause_ms = 3;

    UDPSendThread() = default;
    UDPSendThread(const UDPSendThread&) = delete;
    UDPSendThread& operator=(const UDPSendThread&) = delete;

    // Starts the thread on the socket `fd`, which must stay open until stop
    // returns. A wake-up given before the start is kept, so datagrams queued
    // meanwhile go out at once.
    void start(int fd);
    // When running: the thread sends no datagram after the one it may be
    // sending now; waits for it to end and joins it. Queued datagrams stay
    // queued.
    void stop() { runner_.stop(); }
    // Any thread: datagrams are waiting.
    void wake() { wake_event_.set(); }
    bool is_running() const { return runner_.is_running(); }

    // The destination of a datagram (network order): its address, else its
    // host text as a dotted address, else the text looked up; 0 when it names
    // none.
    static std::uint32_t destination_of(const udp_package_t& package);

private:
    void run(int fd);
    void drain(int fd);
    void send_one(int fd, const udp_package_t& package);

    platform::auto_reset_event wake_event_;
    Core_Common::timestamp_auto last_send_;
    // Last: the thread ends before the members it uses go.
    UDPThreadRunner runner_;
};

}  // namespace Core_Socket
