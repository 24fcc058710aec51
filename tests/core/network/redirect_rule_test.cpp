// Where a redirect may lead: the host first named, or a public one.
#include "core/network/redirect_rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Core_HTTPClient;

TEST(RedirectRule, AJudgementForEveryKindOfTarget) {
    struct case_t {
        std::string origin;
        std::string target;
        redirect_verdict_enum verdict;
    };
    const std::vector<case_t> cases = {
        // The host first named, on any port and either scheme.
        {"http://127.0.0.1:8000/seed", "http://127.0.0.1:22/x", redirect_same_host},
        {"http://Seed.Example/a", "https://seed.example:8443/b", redirect_same_host},
        {"http://localhost:80/a", "http://LOCALHOST.:9/b", redirect_same_host},
        {"http://192.168.1.5/a", "http://192.168.1.5:631/b", redirect_same_host},
        // Another host that is a public address or a name: followed, to a
        // public address only.
        {"http://127.0.0.1:8000/a", "http://93.184.216.34/b", redirect_public_only},
        {"http://seed.example/a", "http://mirror.example:8080/b", redirect_public_only},
        {"http://seed.example/a", "http://172.32.0.1/b", redirect_public_only},
        // Another host that names this machine or a private network.
        {"http://seed.example/a", "http://127.0.0.1:6379/", redirect_refused},
        {"http://127.0.0.1:8000/a", "http://127.0.0.2:8000/", redirect_refused},
        {"http://127.0.0.1:8000/a", "http://localhost:8000/", redirect_refused},
        {"http://seed.example/a", "http://admin.localhost/", redirect_refused},
        {"http://seed.example/a", "http://127.1:80/", redirect_refused},
        {"http://seed.example/a", "http://0x7f.0.0.1/", redirect_refused},
        {"http://seed.example/a", "http://2130706433/", redirect_refused},
        {"http://seed.example/a", "http://10.1.2.3/", redirect_refused},
        {"http://seed.example/a", "http://172.16.0.1/", redirect_refused},
        {"http://seed.example/a", "http://192.168.0.1:8080/", redirect_refused},
        {"http://seed.example/a", "http://169.254.169.254/latest/meta-data/", redirect_refused},
        {"http://seed.example/a", "http://100.64.0.1/", redirect_refused},
        {"http://seed.example/a", "http://0.0.0.0:8080/", redirect_refused},
        {"http://seed.example/a", "http://224.0.0.1/", redirect_refused},
        {"http://seed.example/a", "http://255.255.255.255/", redirect_refused},
        {"http://seed.example/a", "http://[::1]:8080/", redirect_refused},
        {"http://seed.example/a", "http:///no-host", redirect_refused},
        // A private address the torrent named does not open the others.
        {"http://192.168.1.5/a", "http://192.168.1.6/", redirect_refused},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(judge_redirect(c.origin, c.target), c.verdict) << c.origin << " -> " << c.target;
    }
}

TEST(RedirectRule, PublicAddresses) {
    for (const char* address : {"1.1.1.1", "93.184.216.34", "172.32.0.1", "100.128.0.1", "223.255.255.254"})
        EXPECT_TRUE(is_public_ip(inet_addr(address))) << address;
    for (const char* address : {"0.1.2.3", "10.0.0.1", "100.64.0.1", "127.0.0.1", "169.254.1.1", "172.31.255.255",
                                "192.168.1.1", "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255"})
        EXPECT_FALSE(is_public_ip(inet_addr(address))) << address;
}

}  // namespace
