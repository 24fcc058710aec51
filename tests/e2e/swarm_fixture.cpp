/*
 * Builds a BitTorrent swarm on one machine for a test and judges the downloads by comparing files
 * with the seed's. Content is generated under the seed folder, a torrent is made over it with a
 * placeholder tracker address, a tracker is started for its info hash, and the file is rewritten
 * to name that tracker or the tiers the test has set. torrent_ carries the outcome: peers and the
 * program are given its file path, and the comparisons read its file list and seed folder. So a
 * torrent must be made before a peer or the program is added, and program() called before
 * wait_complete().
 */
#include "tests/e2e/swarm_fixture.h"

#include "app/torrent_info_hash.h"
#include "tests/app/process_helpers.h"
#include "tests/support/shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

// The generator is shared by the files of one torrent, so their bytes follow from the seed, the
// sizes and the order of the list. A size of 0 leaves an empty file.
void write_random_file(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // No more random words than the file takes: 100,000 tiny files would
    // otherwise each cost a 128 KiB block of them.
    std::vector<std::uint64_t> block(std::min<std::uint64_t>(size / sizeof(std::uint64_t) + 1, 1 << 14));
    while (size > 0) {
        // The whole block is refilled even when the last write takes part of it. Another block
        // size would therefore change the content of the files that follow.
        for (std::uint64_t& word : block) word = random();
        // For 1000 bytes the block has 126 words, or 1008 bytes, and 1000 of them are written.
        const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// The torrent with its announce address replaced (the info dictionary, and
// with it the info hash, stays as it is).
std::string with_announce(const std::string& torrent, const std::string& url) {
    // The announce key sorts first in a torrent's outer dictionary, so the first match is the key
    // itself. "13:announce-list" cannot match, as its length ends in 3.
    const std::string key = "8:announce";
    const std::size_t at = torrent.find(key);
    if (at == std::string::npos) return torrent;
    const std::size_t colon = torrent.find(':', at + key.size());
    const std::size_t length = std::stoul(torrent.substr(at + key.size(), colon - at - key.size()));
    return torrent.substr(0, at + key.size()) + std::to_string(url.size()) + ":" + url +
           torrent.substr(colon + 1 + length);
}

}  // namespace

// The environment is that of the whole test process, and the processes it starts inherit it, so it
// has to be set before any of them runs. A failed ASSERT only leaves this method; a derived SetUp
// has to check HasFatalFailure() itself.
void SwarmTest::SetUp() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb (tests/e2e/run_isolated.sh)";
    // The program's settings, lock and downloads stay in the test's folder.
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("LANG", "en_US.UTF-8", 1);
    // The maker's services are asked on this machine only.
    setenv("QUILLMAR_SERVICE_HOST", "127.0.0.1", 1);
}

// The processes end first, the program before its peers and the tracker, so that the files are at
// rest when they are copied and printed. dir_ is a member and outlives this method, so its folder
// is still there.
void SwarmTest::TearDown() {
    program_.reset();
    peers_.clear();
    tracker_.reset();
    // QV_E2E_KEEP=folder keeps a failed case's files there.
    if (const char* keep = std::getenv("QV_E2E_KEEP"); keep && HasFailure()) {
        // A copy that fails is passed over: the test has failed already, and the logs below are
        // still printed.
        std::error_code ignored;
        fs::copy(dir_.path(), fs::path(keep) / fs::path(dir_.path()).filename(), fs::copy_options::recursive, ignored);
    }
    if (HasFailure()) {
        // What the peers and the program wrote, for the failure's reader.
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".log") && entry.file_size() < (1u << 20))
                std::cerr << "---- " << entry.path().string() << "\n" << qv_test::read_bytes(entry.path()) << "\n";
        }
    }
}

// An existing folder is returned as it is, with its files. That lets the peers share "logs", but a
// label used twice for downloads finds the earlier data.
std::string SwarmTest::folder(const std::string& label) {
    const std::string path = dir_.file(label);
    fs::create_directories(path);
    return path;
}

// A failing step is recorded with EXPECT and the method goes on, since ASSERT cannot be used where
// a value is returned. Callers check HasFailure() afterwards. The reference is to torrent_, which
// the next torrent overwrites.
const test_torrent_t& SwarmTest::make_torrent(const std::string& name, const std::vector<content_file_t>& files,
                                              std::uint32_t piece_log2, bool udp, std::uint32_t seed) {
    torrent_ = {};
    torrent_.seed_folder = folder("seed");
    torrent_.name = name;
    torrent_.files = files;
    std::mt19937_64 random(seed);
    // One entry "transfer.bin" in a torrent of that name lies at seed/transfer.bin, while
    // "one.bin" in "album" lies at seed/album/one.bin. same_content() repeats this rule, and the
    // two must agree.
    const bool single = files.size() == 1 && files.front().path == name;
    for (const content_file_t& f : files) {
        write_random_file(fs::path(torrent_.seed_folder) / (single ? name : name + "/" + f.path), f.size, random);
        torrent_.total_size += f.size;
    }
    torrent_.file = dir_.file(name + ".torrent");
    // The tracker is started with the info hash, which exists only once the torrent is made, so a
    // placeholder address stands here until serve_torrent() replaces it. The piece length is an
    // exponent: 18 means 256 KiB.
    std::vector<std::string> mktorrent = {"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l",
                                          std::to_string(piece_log2), "-o", torrent_.file,
                                          torrent_.seed_folder + "/" + name};
    if (private_torrent_) mktorrent.insert(mktorrent.begin() + 1, "-p");
    const qv_test::run_result_t made = qv_test::run_program(mktorrent, 300000);
    EXPECT_EQ(made.status, 0) << made.output;
    serve_torrent(udp);
    return torrent_;
}

const test_torrent_t& SwarmTest::make_large_torrent(const std::string& name, std::uint64_t size,
                                                    std::uint32_t piece_length, std::uint32_t seed) {
    torrent_ = {};
    torrent_.seed_folder = folder("seed");
    torrent_.name = name;
    torrent_.files = {{name, size}};
    torrent_.total_size = size;
    const std::string content = torrent_.seed_folder + "/" + name;
    char key[33];
    // AES-128 takes 32 hex digits of key, so the seed is padded with zeros on the left; the 33rd
    // char is for the terminating null.
    std::snprintf(key, sizeof key, "%032x", seed);
    // head ends the endless stream at the wanted size. The shell reports the status of head, the
    // last command in the pipe, so a failing openssl shows only in the size check below.
    const qv_test::run_result_t written = qv_test::run_program(
        {"sh", "-c",
         "openssl enc -aes-128-ctr -nosalt -K " + std::string(key) +
             " -iv 0 -in /dev/zero 2>/dev/null | head -c " + std::to_string(size) + " > '" + content + "'"},
        300000);
    EXPECT_EQ(written.status, 0) << written.output;
    EXPECT_EQ(fs::file_size(content), size);
    torrent_.file = dir_.file(name + ".torrent");
    // The arguments are the content, the piece length in bytes (not an exponent as in
    // make_torrent), the folder that holds the content, from which the pieces are hashed, and the
    // torrent to write.
    const std::string script =
        "import sys, libtorrent as lt\n"
        "fs = lt.file_storage()\n"
        "lt.add_files(fs, sys.argv[1])\n"
        "t = lt.create_torrent(fs, int(sys.argv[2]), flags=lt.create_torrent.v1_only)\n"
        "t.set_creator('e2e')\n"
        "t.add_tracker('http://127.0.0.1:1/announce')\n"
        "lt.set_piece_hashes(t, sys.argv[3])\n"
        "open(sys.argv[4], 'wb').write(lt.bencode(t.generate()))\n";
    const qv_test::run_result_t made = qv_test::run_program(
        {"/usr/bin/python3", "-c", script, content, std::to_string(piece_length), torrent_.seed_folder, torrent_.file},
        300000);
    EXPECT_EQ(made.status, 0) << made.output;
    serve_torrent(false);
    return torrent_;
}

// The hash is taken before the address is rewritten and stays valid, because the announce keys lie
// outside the info dictionary. Peers have to be started after this, or they would read the
// placeholder.
void SwarmTest::serve_torrent(bool udp) {
    const std::string bytes = qv_test::read_bytes(torrent_.file);
    const std::wstring hash = torrent_info_hash_text(bytes);
    torrent_.info_hash_hex.assign(hash.begin(), hash.end());
    std::transform(torrent_.info_hash_hex.begin(), torrent_.info_hash_hex.end(), torrent_.info_hash_hex.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    tracker_ = std::make_unique<qv_test::OpenTracker>(torrent_.info_hash_hex, tracker_public_ip_);
    EXPECT_TRUE(tracker_->ready()) << "opentracker did not answer";
    if (announce_tiers_.empty()) {
        qv_test::write_bytes(torrent_.file, with_announce(bytes, udp ? tracker_->udp_url() : tracker_->url()));
        return;
    }
    // The announce list follows the announce key, as the keys' order asks.
    std::string tiers = "13:announce-listl";
    // Each address becomes a list of its own, hence a tier of its own. The "e" added at the
    // insertion closes the outer list. With tiers set, udp has no effect, though the test's
    // tracker still runs.
    for (const std::string& url : announce_tiers_) tiers += "l" + std::to_string(url.size()) + ":" + url + "e";
    std::string announced = with_announce(bytes, announce_tiers_.front());
    const std::string key = "8:announce" + std::to_string(announce_tiers_.front().size()) + ":" + announce_tiers_.front();
    const std::size_t at = announced.find(key);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) announced.insert(at + key.size(), tiers + "e");
    qv_test::write_bytes(torrent_.file, announced);
}

std::string SwarmTest::copy_of_content(const std::string& label) {
    const std::string target = folder(label);
    fs::copy(fs::path(torrent_.seed_folder) / torrent_.name, fs::path(target) / torrent_.name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return target;
}

// The peer is owned by peers_ through a pointer, so the reference stays valid as the vector grows,
// until TearDown clears it.
LibtorrentPeer& SwarmTest::add_libtorrent(const std::string& data_folder, const libtorrent_options_t& options) {
    auto peer = std::make_unique<LibtorrentPeer>(torrent_.file, data_folder, folder("logs"), options);
    LibtorrentPeer& ref = *peer;
    peers_.push_back(std::move(peer));
    return ref;
}

Aria2Peer& SwarmTest::add_aria2(const std::string& data_folder, const aria2_options_t& options) {
    auto peer = std::make_unique<Aria2Peer>(torrent_.file, data_folder, folder("logs"), options);
    Aria2Peer& ref = *peer;
    peers_.push_back(std::move(peer));
    return ref;
}

ProgramUnderTest& SwarmTest::program() {
    if (!program_) program_ = std::make_unique<ProgramUnderTest>(folder("program"), torrent_.file, "E2E Download");
    return *program_;
}

// The file is written whole, so a second call for the same folder drops the setting of the first.
// Key and value go in unescaped and must already be fit for XML.
void SwarmTest::set_program_setting(const std::string& key, const std::string& value,
                                    const std::string& config_home) {
    const std::string settings_folder = (config_home.empty() ? folder("config") : config_home) + "/QuillmarVuru";
    fs::create_directories(settings_folder);
    qv_test::write_bytes(settings_folder + "/settings.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QuillmarVuru><Settings><" + key +
                             " description=\"\">" + value + "</" + key + "></Settings></QuillmarVuru>\n");
}

// cmp also fails for a missing file, which then counts as differing. Files that the torrent does
// not name go unnoticed.
testing::AssertionResult SwarmTest::same_content(const std::string& download_folder) const {
    const bool single = torrent_.files.size() == 1 && torrent_.files.front().path == torrent_.name;
    std::string differing;
    for (const content_file_t& f : torrent_.files) {
        const std::string relative = single ? torrent_.name : torrent_.name + "/" + f.path;
        const qv_test::run_result_t compared = qv_test::run_program(
            {"cmp", torrent_.seed_folder + "/" + relative, download_folder + "/" + relative}, 120000);
        if (compared.status != 0) differing += " " + relative + " (" + compared.output + ")";
    }
    if (differing.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "differing:" << differing;
}

bool SwarmTest::lies_as_seed(const std::string& download_folder) const {
    if (torrent_.files.size() > 1) return bool(same_content(download_folder));
    const std::string final_name = download_folder + "/" + torrent_.name;
    return qv_test::run_program({"cmp", "-s", torrent_.seed_folder + "/" + torrent_.name, final_name}, 60000)
               .status == 0;
}

// The progress is read before the peer is stopped, for the failure message, and the files are
// compared after it, when the peer no longer writes them.
testing::AssertionResult SwarmTest::libtorrent_leeches_from(std::uint16_t port, const std::string& label,
                                                           int timeout_ms) {
    libtorrent_options_t to_program;
    to_program.peers = {"127.0.0.1:" + std::to_string(port)};
    const std::string target = folder(label);
    LibtorrentPeer& leecher = add_libtorrent(target, to_program);
    const bool done = leecher.wait_ready(timeout_ms, true);
    const double progress = leecher.status().progress;
    leecher.stop();
    if (!done) return testing::AssertionFailure() << "libtorrent got " << progress;
    return same_content(target);
}

// An incomplete download is only recorded, so the window is still closed; a failed start or button
// press returns at once and leaves the program to TearDown.
void SwarmTest::download_to_the_end_and_exit() {
    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 120000));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

testing::AssertionResult SwarmTest::wait_complete(const std::string& download_folder, int timeout_ms) {
    if (!program_->wait_progress(100.0, timeout_ms))
        return testing::AssertionFailure() << "the title stopped at " << program_->title_progress() << "%";
    // The last blocks may still be on their way to the disk.
    testing::AssertionResult same = same_content(download_folder);
    // Up to 50 more comparisons, 100 ms apart, add about 5 seconds and the time cmp takes to
    // timeout_ms. The last result is returned, so a failure lists the files that still differ.
    for (int i = 0; i < 50 && !same; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        same = same_content(download_folder);
    }
    return same;
}

}  // namespace qv_e2e
