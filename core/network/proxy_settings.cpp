/*
 * Keeps one settings value for the process behind a mutex and passes whole copies in and out, so a
 * reader never sees one proxy's host with another's port.
 */
#include "core/network/proxy_settings.h"

#include <mutex>

namespace Core_Socket {
namespace {

std::mutex g_lock;
proxy_settings g_settings;

}  // namespace

proxy_settings get_proxy_settings() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_settings;
}

void set_proxy_settings(const proxy_settings& settings) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_settings = settings;
}

}  // namespace Core_Socket
