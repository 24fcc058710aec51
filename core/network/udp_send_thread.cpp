/*
 * Sends queued datagrams on a thread of its own, which sleeps until a wake-up or a stop. Each
 * wake-up empties the queue: the callback gives one package at a time, its destination is worked
 * out, the pacing wait is served and the datagram leaves. The interval, the counter and the
 * look-up function are process-wide atomics, so other threads may change or read them while the
 * thread runs.
 */
#include "core/network/udp_send_thread.h"

#include "core/common/ip_address.h"
#include "core/network/interface_socket_callback.h"
#include "platform/host_lookup.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace Core_Socket {
namespace {

std::atomic<std::uint32_t> g_send_interval{0};
std::atomic<std::uint64_t> g_paced_sends{0};
std::atomic<udp_host_lookup_t> g_host_lookup{nullptr};

// The sleep does not watch the stop event, so a stop asked for meanwhile waits until it is over.
void pause_ms(std::int64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

void set_udp_send_interval(std::uint32_t milliseconds) { g_send_interval.store(milliseconds); }
std::uint32_t udp_send_interval() { return g_send_interval.load(); }
std::uint64_t udp_paced_sends() { return g_paced_sends.load(); }
void set_udp_host_lookup(udp_host_lookup_t lookup) { g_host_lookup.store(lookup); }

void UDPSendThread::start(int fd) {
    runner_.start(fd, "UDPSend", [this](int socket) { run(socket); });
}

void UDPSendThread::run(int fd) {
    for (;;) {
        const int ready = platform::wait_for_readable({runner_.stop_fd(), wake_event_.fd()}, -1);
        if (ready != 1 || runner_.stopping()) return;
        // Reset before the queue is read: a wake-up that comes during the drain sets the event
        // again and causes another round. Reset afterwards, it would be lost and its datagram left
        // waiting.
        wake_event_.reset();
        drain(fd);
    }
}

void UDPSendThread::drain(int fd) {
    while (!runner_.stopping()) {
        // Fetched anew for each datagram, so a callback that is gone ends the drain.
        InterfaceSocketCallback* callback = socket_callback();
        if (!callback) return;
        udp_package_ptr package;
        callback->get_udp_send(package);
        if (!package) return;
        send_one(fd, *package);
    }
}

std::uint32_t UDPSendThread::destination_of(const udp_package_t& package) {
    if (package.address != 0) return package.address;
    if (package.host.empty()) return 0;
    // A result of 0 means the text is no dotted address, so it goes on to the look-up.
    if (const std::uint32_t dotted = Core_Common::ip_from_string(package.host)) return dotted;
    std::uint32_t address = 0;
    const udp_host_lookup_t lookup = g_host_lookup.load();
    const bool found = lookup ? lookup(package.host, address) : platform::lookup_host_now(package.host, address);
    return found ? address : 0;
}

void UDPSendThread::send_one(int fd, const udp_package_t& package) {
    if (package.payload.empty()) return;
    const std::uint32_t address = destination_of(package);
    // A name that does not resolve goes nowhere (never to the broadcast
    // address); the failure pause still applies.
    if (address == 0) {
        pause_ms(failed_send_pause_ms);
        return;
    }
    // The wait comes before the send, so no two datagrams ever leave closer
    // together than the interval, the first two after a quiet spell included.
    const std::uint32_t interval = udp_send_interval();
    if (interval != 0) {
        const std::int64_t since = last_send_.elapsed_milliseconds();
        // With an interval of 10 and 4 ms since the last send, the thread sleeps 6 ms; after 12 ms
        // it sends at once. A negative elapsed time causes no wait.
        if (since >= 0 && since < interval) {
            ++g_paced_sends;
            pause_ms(interval - since);
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(package.port);
    to.sin_addr.s_addr = address;
    const ssize_t sent = ::sendto(fd, package.payload.data(), package.payload.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0 || static_cast<std::size_t>(sent) < package.payload.size()) {
        pause_ms(failed_send_pause_ms);
        return;
    }
    // Only a complete send restarts the interval.
    last_send_.reset();
}

}  // namespace Core_Socket
