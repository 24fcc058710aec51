#pragma once
// The one proxy of the process that outgoing connections may go through.
// It starts empty (every connection direct); any thread may change it, and a
// connect reads it when it starts.
#include <cstdint>
#include <string>

namespace Core_Socket {

enum proxy_settings_type_enum : int {
    proxy_settings_none = 0,
    proxy_settings_socks4 = 1,
    proxy_settings_socks4a = 2,
    proxy_settings_socks5 = 3,
    proxy_settings_http = 4,
};

struct proxy_settings {
    proxy_settings_type_enum type = proxy_settings_none;
    std::string host;
    std::uint16_t port = 0;
    bool use_authentication = false;
    std::string user_name;
    std::string password;

    // A type, a host and a port are set.
    bool names_proxy() const { return type != proxy_settings_none && !host.empty() && port != 0; }
};

proxy_settings get_proxy_settings();
void set_proxy_settings(const proxy_settings& settings);

}  // namespace Core_Socket
