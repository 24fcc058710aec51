#include "platform/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {
namespace {

struct lookup_t {
    bool done = false;
    bool found = false;
    std::uint32_t address = 0;
};

// Completions carry a tag of their own (the high bit keeps them apart from
// the socket notifier's tags), so a cancel on the owner thread can withdraw
// one that was already posted.
constexpr std::uint64_t lookup_tag_bit = std::uint64_t{1} << 63;

// The lookups, shared with the lookup threads. A thread may still wait in
// getaddrinfo when the process exits: the table is never destroyed, and once
// exit has begun (before any object with static storage is destroyed, the
// message queues included) no thread posts any more.
struct lookup_table_t {
    std::mutex lock;
    std::unordered_map<std::uint64_t, lookup_t> lookups;
    std::uint64_t next_handle = 1;
    bool exiting = false;
};

lookup_table_t& lookup_table() {
    static lookup_table_t* const t = [] {
        auto* made = new lookup_table_t;
        // Registered after the message queues' statics were made, so it runs
        // before they are destroyed.
        std::atexit([] {
            std::lock_guard<std::mutex> guard(lookup_table().lock);
            lookup_table().exiting = true;
        });
        return made;
    }();
    return *t;
}

void run_lookup(std::uint64_t handle, window_id window, std::uint32_t message, std::string name) {
    std::uint32_t address = 0;
    const bool found = lookup_host_now(name, address);

    lookup_table_t& t = lookup_table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.exiting) return;
    auto it = t.lookups.find(handle);
    if (it == t.lookups.end()) return;  // cancelled
    it->second = lookup_t{true, found, address};
    const std::intptr_t lparam = found ? 0 : (static_cast<std::intptr_t>(host_not_found_error) << 16);
    // Posted under the lock, so a cancel that returned has seen no post.
    if (!detail::post_tagged(window, message, static_cast<std::uintptr_t>(handle), lparam, handle | lookup_tag_bit))
        t.lookups.erase(it);
}

}  // namespace

bool lookup_host_now(const std::string& name, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
    const bool found = rc == 0 && result && result->ai_addr && result->ai_family == AF_INET;
    if (found) address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    if (result) ::freeaddrinfo(result);
    return found;
}

std::uint64_t start_host_lookup(window_id window, std::uint32_t message, const std::string& name) {
    std::uint64_t handle;
    {
        lookup_table_t& t = lookup_table();
        std::lock_guard<std::mutex> guard(t.lock);
        handle = t.next_handle++;
        t.lookups[handle] = lookup_t{};
    }
    std::thread(run_lookup, handle, window, message, name).detach();
    return handle;
}

bool take_host_lookup_result(std::uint64_t handle, std::uint32_t& address) {
    lookup_table_t& t = lookup_table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.lookups.find(handle);
    if (it == t.lookups.end() || !it->second.done) return false;
    const lookup_t lookup = it->second;
    t.lookups.erase(it);
    if (!lookup.found) return false;
    address = lookup.address;
    return true;
}

void cancel_host_lookup(std::uint64_t handle) {
    lookup_table_t& t = lookup_table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.lookups.erase(handle);
    detail::purge_tagged(handle | lookup_tag_bit);
}

}  // namespace platform
