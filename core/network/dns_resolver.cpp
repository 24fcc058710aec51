/*
 * Runs fallback IPv4 lookups on one worker thread, with a mutex-guarded table keyed by request id
 * linking it to the callers. request() adds an entry and queues lookup(), which queries the
 * server, stores the address and posts a message; take_address() then removes the entry. The
 * worker reads the server and options without a lock, so both must be set before start().
 */
#include "core/network/dns_resolver.h"

#include "platform/host_lookup.h"

#include <arpa/inet.h>

namespace Core_Socket {

DnsResolver::DnsResolver() {
    // Asked directly, the system's name server answers without the hosts
    // file that may have redirected the name.
    have_server_ = platform::system_name_server(server_);
}

DnsResolver::~DnsResolver() {
    // Set before the worker is stopped, so a lookup that begins from here on drops its entry
    // without querying.
    stopping_.store(true);
    if (started_.load()) worker_.stop();
}

void DnsResolver::set_server(const std::string& address, std::uint16_t port) {
    server_ = sockaddr_in{};
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    have_server_ = !address.empty() && ::inet_pton(AF_INET, address.c_str(), &server_.sin_addr) == 1;
}

void DnsResolver::start() {
    if (started_.load() || !have_server_) return;
    loaded_.store(true);
    worker_.start("DnsQuery", Core_Common::thread_helper::normal);
    started_.store(true);
}

void DnsResolver::set_stopping() { stopping_.store(true); }

bool DnsResolver::is_running() const { return started_.load() && !stopping_.load(); }

void DnsResolver::request(const std::string& host, platform::window_id window, std::uint64_t request_id) {
    if (!loaded_.load() || !started_.load()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Entered before the job is queued, because lookup() takes a missing id as forgotten and
        // posts no answer.
        requests_[request_id] = request_t{};
    }
    worker_.post([this, host, window, request_id] { lookup(host, window, request_id); });
}

void DnsResolver::cancel(std::uint64_t request_id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return;
    if (it->second.answered) {
        requests_.erase(it);  // its answer message finds no socket waiting
    } else {
        // The worker may be querying for this id, so the entry stays as a mark and lookup() erases
        // it.
        it->second.wanted = false;
    }
}

bool DnsResolver::take_address(std::uint64_t request_id, std::uint32_t& address) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = requests_.find(request_id);
    if (it == requests_.end() || !it->second.answered) return false;
    address = it->second.address;
    requests_.erase(it);
    return true;
}

std::size_t DnsResolver::pending_requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

void DnsResolver::lookup(const std::string& host, platform::window_id window, std::uint64_t request_id) {
    if (stopping_.load()) {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.erase(request_id);
        return;
    }
    std::uint32_t address = 0;
    // Queried without the lock, so request() and cancel() need not wait for the network; the entry
    // is therefore looked up afresh afterwards.
    const int error = platform::query_ipv4_address(host, server_, address, options_);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return;
    if (stopping_.load() || !it->second.wanted) {
        requests_.erase(it);
        return;
    }
    if (error == 0) {
        it->second.answered = true;
        it->second.address = address;
    } else {
        // A failure leaves no entry, yet its message is still posted with the error code.
        requests_.erase(it);
    }
    // Posted under the lock: a cancel that has returned saw either no answer
    // or an answered request, which it forgets.
    if (!platform::post_message(window, fallback_answer_message, static_cast<std::uintptr_t>(request_id), error) &&
        error == 0)
        requests_.erase(request_id);
}

}  // namespace Core_Socket
