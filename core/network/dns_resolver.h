#pragma once
// The name-resolution worker: when the system answers a host name with a
// loopback address (which a hosts file or a local filter may have put there),
// the socket asks again here, and this worker asks one configured name server
// directly, bypassing the system's files and caches. The answer reaches the
// socket's helper window as fallback_answer_message (wparam = request id,
// lparam = error); the address waits here until the socket takes it on its
// own thread, so a cancelled or stale request never writes into a socket.
#include "core/common/thread_advanced.h"
#include "core/network/async_socket_ex.h"
#include "platform/dns_query.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Core_Socket {

class DnsResolver : public InterfaceDnsFallback {
public:
    // The name server is the system's own (its resolver configuration)
    // until one is set.
    DnsResolver();
    // Stops and joins the worker when it runs.
    ~DnsResolver() override;

    // Before start: the server to ask (dotted IPv4 address; an empty or bad
    // text configures none, and no worker runs) and the query limits.
    void set_server(const std::string& address, std::uint16_t port);
    void set_query_options(const platform::dns_query_options_t& options) { options_ = options; }

    // Starts the worker "DnsQuery" when a server is configured.
    void start();
    // From now on lookups do nothing and no answer is posted.
    void set_stopping();

    bool is_loaded() const { return loaded_.load(); }
    bool is_running() const override;
    void request(const std::string& host, platform::window_id window, std::uint64_t request_id) override;
    void cancel(std::uint64_t request_id) override;
    bool take_address(std::uint64_t request_id, std::uint32_t& address) override;

    // Requests not yet answered or taken.
    std::size_t pending_requests() const;

private:
    struct request_t {
        bool wanted = true;
        bool answered = false;
        std::uint32_t address = 0;
    };

    void lookup(const std::string& host, platform::window_id window, std::uint64_t request_id);

    Core_Common::thread_advanced worker_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loaded_{false};
    std::atomic<bool> started_{false};
    bool have_server_ = false;
    sockaddr_in server_{};
    platform::dns_query_options_t options_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, request_t> requests_;
};

}  // namespace Core_Socket
