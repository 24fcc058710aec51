#include "platform/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

std::mutex g_lock;
std::unordered_map<std::uint64_t, lookup_t> g_lookups;
std::uint64_t g_next_handle = 1;

void run_lookup(std::uint64_t handle, window_id window, std::uint32_t message, std::string name) {
    std::uint32_t address = 0;
    const bool found = lookup_host_now(name, address);

    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_lookups.find(handle);
    if (it == g_lookups.end()) return;  // cancelled
    it->second = lookup_t{true, found, address};
    const std::intptr_t lparam = found ? 0 : (static_cast<std::intptr_t>(host_not_found_error) << 16);
    // Posted under the lock, so a cancel that returned has seen no post.
    if (!detail::post_tagged(window, message, static_cast<std::uintptr_t>(handle), lparam, handle | lookup_tag_bit))
        g_lookups.erase(it);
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
        std::lock_guard<std::mutex> guard(g_lock);
        handle = g_next_handle++;
        g_lookups[handle] = lookup_t{};
    }
    std::thread(run_lookup, handle, window, message, name).detach();
    return handle;
}

bool take_host_lookup_result(std::uint64_t handle, std::uint32_t& address) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_lookups.find(handle);
    if (it == g_lookups.end() || !it->second.done) return false;
    const lookup_t lookup = it->second;
    g_lookups.erase(it);
    if (!lookup.found) return false;
    address = lookup.address;
    return true;
}

void cancel_host_lookup(std::uint64_t handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lookups.erase(handle);
    detail::purge_tagged(handle | lookup_tag_bit);
}

}  // namespace platform
