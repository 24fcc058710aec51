/*
 * Checks the IPv4 lookup against a scripted DNS server on this machine, so no real resolver is
 * involved. Answers are registered by name first, then each name is queried and the returned code,
 * the address and the list of names the server was asked are compared. A second test queries a
 * port with no listener, and expects the same error code as for a name without an address.
 */
#include "platform/dns_query.h"

#include "platform/host_lookup.h"
#include "tests/support/fake_dns_server.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Expects the address in network byte order, as the query returns it, since s_addr is assigned
// without conversion.
std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

TEST(DnsQuery, TakesTheFirstARecordAndFailsWithHostNotFoundOtherwise) {
    qv_test::FakeDnsServer server;
    using answer = qv_test::FakeDnsServer::answer_t;
    server.set_answer("alias.test", answer{0, {{5, "target.test"}, {1, "127.0.0.1"}, {1, "127.0.0.9"}}});
    server.set_answer("plain.test", answer{0, {{1, "127.0.0.1"}}});
    server.set_answer("cname-only.test", answer{0, {{5, "elsewhere.test"}}});
    // Response code 5 means refused; callers see the same error as for an unknown name.
    server.set_answer("refused.test", answer{5, {}});
    struct row {
        const char* name;
        int error;
        const char* address;
    };
    const row rows[] = {
        {"alias.test", 0, "127.0.0.1"},
        {"plain.test", 0, "127.0.0.1"},
        {"cname-only.test", platform::host_not_found_error, ""},
        {"missing.test", platform::host_not_found_error, ""},  // the name does not exist
        {"refused.test", platform::host_not_found_error, ""},
        {"", platform::host_not_found_error, ""},
    };
    for (const row& r : rows) {
        std::uint32_t address = 0;
        EXPECT_EQ(platform::query_ipv4_address(r.name, server.address(), address, {1, 1}), r.error) << r.name;
        if (r.error == 0) {
            EXPECT_EQ(dotted(address), r.address) << r.name;
        }
    }
    // Asked as given: no search domain was appended, and the system's own
    // files were not consulted for "localhost".
    std::uint32_t address = 0;
    EXPECT_EQ(platform::query_ipv4_address("localhost", server.address(), address, {1, 1}),
              platform::host_not_found_error);
    const auto asked = server.asked();
    // Relies on "localhost" being the last query made above.
    EXPECT_EQ(asked.back(), "localhost");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "missing.test"), 1);
}

TEST(DnsQuery, AServerThatDoesNotAnswerIsAFailure) {
    // A port nobody serves on 127.0.0.1.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks a free one and getsockname writes it back into a; closing
    // the probe then leaves that port unserved.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    std::uint32_t address = 0;
    EXPECT_EQ(platform::query_ipv4_address("plain.test", a, address, {1, 1}), platform::host_not_found_error);
}

}  // namespace
