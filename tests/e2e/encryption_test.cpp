// Every encryption mode of the program against a libtorrent seeder of each
// policy: where both sides allow a connection, whichever way the program's
// first attempt went (a refused plain handshake is tried again encrypted, a
// refused encrypted one again plain unless encryption is required), the
// download finishes byte-exact over the connection kind the two modes agree
// on; where they cannot agree, the program's attempts reach the seeder and no
// byte of the torrent arrives.
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

// How long a combination that cannot connect is watched.
constexpr std::int64_t refused_watch_ms = 5000;

struct encryption_case_t {
    int mode;                // the program's: 0 never, 1 accept, 2 prefer, 3 require
    encryption_enum remote;  // the seeder's policy
    bool connects;
    bool encrypted;          // the connection the data comes over
};

std::string remote_name(encryption_enum remote) {
    switch (remote) {
    case encryption_enum::plain: return "PlainOnly";
    case encryption_enum::either: return "Either";
    case encryption_enum::required: return "Required";
    }
    return "?";
}

void PrintTo(const encryption_case_t& c, std::ostream* out) {
    *out << "mode " << c.mode << " against " << remote_name(c.remote);
}

class EncryptionMatrixTest : public SwarmTest, public testing::WithParamInterface<encryption_case_t> {};

TEST_P(EncryptionMatrixTest, ConnectsWhereverBothSidesAllowIt) {
    const encryption_case_t& c = GetParam();
    make_torrent("data.bin", {{"data.bin", 2 * mib + 777}}, 18);
    ASSERT_FALSE(HasFailure());
    libtorrent_options_t options;
    options.encryption = c.remote;
    // Slow enough for the seeder to see the connection's kind before the
    // download ends and the two seeds part.
    options.upload_limit = 4 * mib;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, options);
    set_program_setting("Encryption", std::to_string(c.mode));

    // The program starts while the seeder checks its data.
    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
    ASSERT_TRUE(p.press_download_now()) << p.error();
    if (c.connects) {
        EXPECT_TRUE(wait_complete(p.default_save_folder(), 60000));
        const LibtorrentPeer::status_t s = seeder.status();
        EXPECT_GE(c.encrypted ? s.encrypted_peers : s.plain_peers, 1) << "the seeder saw no such connection";
        EXPECT_EQ(c.encrypted ? s.plain_peers : s.encrypted_peers, 0) << "the seeder saw the other kind";
    } else {
        // The program did try (the seeder accepted its connections and
        // closed them over the handshake), and nothing came of it.
        while (p.ms_since_start() < refused_watch_ms || seeder.status().incoming == 0) {
            if (p.ms_since_start() > 4 * refused_watch_ms) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const LibtorrentPeer::status_t s = seeder.status();
        EXPECT_GE(s.incoming, 1) << "the program never reached the seeder";
        EXPECT_EQ(s.uploaded, 0u);
        EXPECT_EQ(p.title_progress(), 0.0);
    }
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

std::vector<encryption_case_t> matrix() {
    using enum encryption_enum;
    return {
        {0, plain, true, false},  {0, either, true, false}, {0, required, false, false},
        {1, plain, true, false},  {1, either, true, false}, {1, required, true, true},
        {2, plain, true, false},  {2, either, true, true},  {2, required, true, true},
        {3, plain, false, false}, {3, either, true, true},  {3, required, true, true},
    };
}

INSTANTIATE_TEST_SUITE_P(
    OurModeTheirPolicy, EncryptionMatrixTest, testing::ValuesIn(matrix()),
    [](const testing::TestParamInfo<encryption_case_t>& info) {
        return "Mode" + std::to_string(info.param.mode) + remote_name(info.param.remote);
    });

}  // namespace
}  // namespace qv_e2e
