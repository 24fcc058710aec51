// Install in the real program on a desktop that has nothing to show a folder
// with: no xdg-open on its PATH and no session bus for a file manager. The
// window says so, in its language, naming the folder.
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qv_e2e {
namespace {

class InstallTest : public SwarmTest {};

TEST_F(InstallTest, WithNothingToShowTheFolderTheWindowSaysSoInItsLanguage) {
    make_torrent("data.bin", {{"data.bin", 2 * mib}}, 18, false);
    ASSERT_FALSE(HasFailure());
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    p.set_environment({"LANG=zh_CN.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "PATH=" + folder("empty-path"),
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder("no-bus") + "/socket"});
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    ASSERT_TRUE(wait_complete(p.default_save_folder(), 120000));

    // Install, left of Cancel at the window's bottom right (both buttons
    // as wide as the toolkit's least, their Chinese labels being short).
    const std::size_t before = p.log().size();
    ASSERT_TRUE(p.click_from_bottom_right(140, 24)) << p.error();
    ASSERT_TRUE(p.confirm_message_box(30000)) << p.error();
    const std::string log = p.log();
    const std::string said = "No program could show the folder: ";
    const std::size_t told = log.find(said, before);
    ASSERT_NE(told, std::string::npos) << log.substr(before);
    // The table's text, then the folder on a line of its own.
    const std::string text = "没有可以显示该文件夹的程序：\n";
    EXPECT_EQ(log.substr(told + said.size(), text.size()), text) << log.substr(told, 400);
    EXPECT_EQ(log.substr(told + said.size() + text.size(), p.default_save_folder().size()), p.default_save_folder())
        << log.substr(told, 400);
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

}  // namespace
}  // namespace qv_e2e
