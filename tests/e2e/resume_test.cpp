// A download stopped at about half, whatever the way, starts again where it
// stopped: the window shows the kept progress before Download Now!, and the
// seeder sends only what was missing.
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace qv_e2e {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

enum class stop_enum { kill_hard, keep_in_exit_reminder };

struct resume_case_t {
    const char* name;
    stop_enum stop;
};

void PrintTo(const resume_case_t& c, std::ostream* out) { *out << c.name; }

class ResumeTest : public SwarmTest, public testing::WithParamInterface<resume_case_t> {};

TEST_P(ResumeTest, FetchesOnlyWhatIsMissing) {
    const std::uint64_t size = 32 * mib;
    make_torrent("data.bin", {{"data.bin", size}}, 18);
    ASSERT_FALSE(HasFailure());
    libtorrent_options_t slow;
    // Slow enough to stop the program in the middle.
    slow.upload_limit = 4 * mib;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, slow);
    ASSERT_TRUE(seeder.wait_ready(30000, true));

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    ASSERT_TRUE(p.wait_progress(40.0, 60000)) << "stopped at " << p.title_progress() << "%";
    if (GetParam().stop == stop_enum::kill_hard) {
        p.kill_hard();
    } else {
        ASSERT_EQ(p.close_keeping_data(), 0) << p.error();
    }
    // What the seeder sent before the stop (libtorrent adds to its totals
    // once a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t sent_before = seeder.status().uploaded;
    ASSERT_GT(sent_before, size / 3);

    ASSERT_TRUE(p.start()) << p.error();
    // The kept pieces show before anything is started.
    double kept = -1;
    for (int i = 0; i < 50 && kept <= 0; ++i) {
        kept = p.title_progress();
        if (kept <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(kept, 30.0);
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 120000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t sent_after = seeder.status().uploaded - sent_before;
    // Only the missing part came again, with room for the blocks that were
    // on their way, not yet verified or (after SIGKILL) not yet written at
    // the stop.
    const auto missing = static_cast<std::uint64_t>(static_cast<double>(size) * (100.0 - std::max(kept, 0.0)) / 100.0);
    EXPECT_LE(sent_after, std::min(missing, size - sent_before) + 4 * mib)
        << "kept " << kept << "%, sent before " << sent_before;
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

INSTANTIATE_TEST_SUITE_P(
    WaysOfStopping, ResumeTest,
    testing::Values(resume_case_t{"KillHard", stop_enum::kill_hard},
                    resume_case_t{"KeepInExitReminder", stop_enum::keep_in_exit_reminder}),
    [](const testing::TestParamInfo<resume_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv_e2e
