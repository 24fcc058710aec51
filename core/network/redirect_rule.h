#pragma once
// Where an HTTP redirect may lead. A server that a torrent or a link names
// must not be able to send our requests (with their Range header, cookies
// and client token) to a service on this machine or its private network
// that nobody named: a redirect stays on the host first named, or goes to
// another host only when that host is public. A name cannot be judged
// before it is resolved, so a redirect to another host also marks its
// request: the connection refuses to send it to a link whose address turns
// out not to be public (http_connection_t). Stateless; any thread.
#include <cstdint>
#include <string>

namespace Core_HTTPClient {

enum redirect_verdict_enum : int {
    redirect_same_host = 0,    // the host first named: followed as it is
    redirect_public_only,      // another host: followed, to a public address only
    redirect_refused,          // another host that is loopback, private or special
};

// `origin_url` is the address the request was first made to (before any
// redirect), `target_url` the absolute address the redirect names. Hosts
// compare without case; the port and the scheme may change.
redirect_verdict_enum judge_redirect(const std::string& origin_url, const std::string& target_url);

// An address someone else may serve from: not loopback, private, shared,
// link-local, "this network", multicast or reserved (network order).
bool is_public_ip(std::uint32_t ip);

}  // namespace Core_HTTPClient
