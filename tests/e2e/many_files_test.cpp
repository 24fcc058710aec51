// A torrent of thousands of files under the usual desktop limit of 1,024
// open files: the program keeps a few descriptors for data files, completes
// byte-exact, and no core tick holds the window longer than 50 ms, the end
// of the download (syncing, cutting and renaming every file) included.
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv_e2e {
namespace {

constexpr std::int64_t longest_tick_allowed_us = 50000;

TEST_F(SwarmTest, ThreeThousandFilesCompleteUnderADescriptorLimit) {
    std::vector<content_file_t> files;
    for (int i = 0; i < 3000; ++i) {
        // Sizes that do not line up with pieces: most pieces span files.
        files.push_back({"d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                         static_cast<std::uint64_t>(9000 + (i % 7) * 1111)});
    }
    make_torrent("many", files, 16);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(add_libtorrent(torrent_.seed_folder).wait_ready(120000, true)) << "libtorrent did not seed";

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    p.set_open_file_limit(1024);
    ASSERT_TRUE(p.start()) << p.error();
    const std::size_t from = p.log().size();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 240000));
    EXPECT_LE(p.longest_tick_us(from), longest_tick_allowed_us) << p.log().substr(from);
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

}  // namespace
}  // namespace qv_e2e
