#pragma once
// The shared fixture of the end-to-end tests: a folder of the test's own that
// is also HOME, a torrent over generated content (mktorrent), opentracker
// serving it over HTTP and UDP, other peers (libtorrent, aria2c) started on
// the torrent, and the program itself. Everything listens on 127.0.0.1 on
// ports the system gave out; each object ends its process when it goes away.
#include "tests/core/services/open_tracker.h"
#include "tests/e2e/peer_process.h"
#include "tests/e2e/program_under_test.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv_e2e {

constexpr std::uint64_t mib = 1024 * 1024;

struct content_file_t {
    std::string path;    // inside the torrent, "/"-separated
    std::uint64_t size;
};

struct test_torrent_t {
    std::string file;             // the .torrent
    std::string seed_folder;      // holds the content, as its seeders see it
    std::string name;             // the torrent's name (file or top folder)
    std::string info_hash_hex;    // lower case
    std::uint64_t total_size = 0;
    std::vector<content_file_t> files;
};

class SwarmTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Content of the given files (pseudo-random, from `seed`) under one
    // name: a single file when `files` holds one entry named like `name`,
    // else a folder. The torrent announces to a tracker started for it,
    // over UDP when `udp`.
    const test_torrent_t& make_torrent(const std::string& name, const std::vector<content_file_t>& files,
                                       std::uint32_t piece_log2, bool udp = false, std::uint32_t seed = 1);
    // One file of `size` bytes of pseudo-random content made quickly
    // (openssl's AES-CTR stream over zeros, keyed by `seed`) in a torrent of
    // that piece length, made by libtorrent (mktorrent takes at most
    // 256 MiB pieces), announcing to a tracker started for it.
    const test_torrent_t& make_large_torrent(const std::string& name, std::uint64_t size, std::uint32_t piece_length,
                                             std::uint32_t seed = 1);
    // Copies of the seed content for further seeders (each client keeps
    // its own files).
    std::string copy_of_content(const std::string& label);
    // A folder of the test for anything the test writes.
    std::string folder(const std::string& label);

    LibtorrentPeer& add_libtorrent(const std::string& data_folder, const libtorrent_options_t& options = {});
    Aria2Peer& add_aria2(const std::string& data_folder, const aria2_options_t& options = {});
    ProgramUnderTest& program();
    // Writes the program's settings file (before start()) naming one
    // setting, such as "Encryption"; the others keep their defaults. The
    // file goes under config_home (XDG_CONFIG_HOME), the test's own when
    // empty.
    void set_program_setting(const std::string& key, const std::string& value, const std::string& config_home = {});

    // Every file of the torrent under `download_folder` equals the seed's
    // (cmp); the differing files are listed in the failure.
    testing::AssertionResult same_content(const std::string& download_folder) const;
    // The download under `download_folder` as it lies now equals the seed,
    // every file under its final name (the window shows 100% only once they
    // are in place).
    bool lies_as_seed(const std::string& download_folder) const;
    // A libtorrent leecher told `port` (the program's) downloads the whole
    // torrent into folder(label) within the time, byte-exact.
    testing::AssertionResult libtorrent_leeches_from(std::uint16_t port, const std::string& label, int timeout_ms);
    // Waits until the title reads 100% and the files are the same.
    testing::AssertionResult wait_complete(const std::string& download_folder, int timeout_ms);
    // The program started, Download Now! pressed, the download complete in
    // the default folder within two minutes and the window closed keeping
    // the data (failures recorded).
    void download_to_the_end_and_exit();

    // Starts the tracker for torrent_.file and points the torrent at it.
    void serve_torrent(bool udp);

    qv_test::TempDir dir_;
    test_torrent_t torrent_;
    std::unique_ptr<qv_test::OpenTracker> tracker_;
    // An address of a private network the tracker also listens on, and
    // which the torrent names (set before make_torrent); none: 127.0.0.1.
    std::string tracker_public_ip_;
    // Set before make_torrent: a private torrent, and tracker tiers of one
    // address each that the torrent names instead of the test's tracker.
    bool private_torrent_ = false;
    std::vector<std::string> announce_tiers_;
    std::vector<std::unique_ptr<PeerProcess>> peers_;
    std::unique_ptr<ProgramUnderTest> program_;
};

}  // namespace qv_e2e
