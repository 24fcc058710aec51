// A package whose torrent names a web seed and finds no peer: the program
// downloads everything from the web seed (lighttpd on 127.0.0.1) after
// Download Now!, byte-exact.
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/shell.h"

#include <gtest/gtest.h>

#include <string>

namespace qv_e2e {
namespace {

class WebSeedTest : public SwarmTest {
protected:
    // The torrent file gains a "url-list" naming the address (the outer
    // dictionary's last key; the info hash stays).
    void add_web_seed(const std::string& url) {
        const std::string bytes = qv_test::read_bytes(torrent_.file);
        ASSERT_EQ(bytes.back(), 'e');
        qv_test::write_bytes(torrent_.file, bytes.substr(0, bytes.size() - 1) + "8:url-list" +
                                                std::to_string(url.size()) + ":" + url + "e");
    }
};

TEST_F(WebSeedTest, APackageWithAWebSeedAndNoPeersFinishesByteExact) {
    make_torrent("album", {{"one.bin", 3 * mib + 12345}, {"sub/two file.bin", 2 * mib + 777}}, 18);
    ASSERT_FALSE(HasFailure());
    qv_test::LighttpdServer server(torrent_.seed_folder);
    ASSERT_TRUE(server.ready()) << server.error_log();
    add_web_seed(server.url("/"));
    ASSERT_FALSE(HasFailure());

    download_to_the_end_and_exit();
}

}  // namespace
}  // namespace qv_e2e
