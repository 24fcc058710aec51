// A download stopped at about half, whatever the way, starts again where it
// stopped: the window shows the kept progress before Download Now!, and the
// seeder sends only what was missing.
#include "tests/e2e/complete_watch.h"
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/file_contents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace qv_e2e {
namespace {

enum class stop_enum { kill_hard, crash, keep_in_exit_reminder };

struct resume_case_t {
    const char* name;
    stop_enum stop;
};

void PrintTo(const resume_case_t& c, std::ostream* out) { *out << c.name; }

class StoppedDownloadTest : public SwarmTest {
protected:
    // A libtorrent seeder of a one-file torrent of `size` bytes, sending at
    // most upload_limit bytes per second (0: no limit), and the program
    // downloading it into a folder of the user's choice (chosen_), which
    // every later start must offer again.
    void start_download(std::uint64_t size, std::uint32_t upload_limit) {
        make_torrent("data.bin", {{"data.bin", size}}, 18);
        ASSERT_FALSE(HasFailure());
        libtorrent_options_t options;
        options.upload_limit = upload_limit;
        seeder_ = &add_libtorrent(torrent_.seed_folder, options);
        ASSERT_TRUE(seeder_->wait_ready(30000, true));
        ProgramUnderTest& p = program();
        ASSERT_EQ(p.error(), "");
        ASSERT_TRUE(p.start()) << p.error();
        chosen_ = folder("chosen");
        ASSERT_TRUE(p.press_download_now(chosen_)) << p.error();
    }

    LibtorrentPeer* seeder_ = nullptr;
    std::string chosen_;
};

class ResumeTest : public StoppedDownloadTest, public testing::WithParamInterface<resume_case_t> {};

TEST_P(ResumeTest, FetchesOnlyWhatIsMissing) {
    const std::uint64_t size = 32 * mib;
    // Slow enough to stop the program in the middle.
    ASSERT_NO_FATAL_FAILURE(start_download(size, 4 * mib));
    LibtorrentPeer& seeder = *seeder_;
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(40.0, 60000)) << "stopped at " << p.title_progress() << "%";
    switch (GetParam().stop) {
        case stop_enum::kill_hard:
            p.kill_hard();
            break;
        case stop_enum::crash:
            p.end_by_signal(SIGSEGV);
            break;
        case stop_enum::keep_in_exit_reminder:
            ASSERT_EQ(p.close_keeping_data(), 0) << p.error();
            break;
    }
    // What the seeder sent before the stop (libtorrent adds to its totals
    // once a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t sent_before = seeder.status().uploaded;
    ASSERT_GT(sent_before, size / 3);

    ASSERT_TRUE(p.start()) << p.error();
    // The kept pieces show before anything is started (after a hard stop
    // once the data found on disk was checked).
    EXPECT_TRUE(p.wait_progress(30.0, 15000)) << "before Download Now! " << p.title_progress() << "%";
    const double kept = p.title_progress();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t sent_after = seeder.status().uploaded - sent_before;
    // Only the missing part came again, with room for the blocks that were
    // on their way. A close through the exit reminder loses nothing that
    // was received; what a hard stop loses (received, not yet written) is
    // part of the missing part, and how much that is depends on how far the
    // storage thread was behind, which a loaded machine stretches, so it is
    // reported, not bounded.
    const auto missing = static_cast<std::uint64_t>(static_cast<double>(size) * (100.0 - std::max(kept, 0.0)) / 100.0);
    const bool orderly = GetParam().stop == stop_enum::keep_in_exit_reminder;
    EXPECT_LE(sent_after, (orderly ? std::min(missing, size - sent_before) : missing) + 4 * mib)
        << "kept " << kept << "%, sent before " << sent_before;
    std::printf("sent before the stop %llu bytes, kept %.1f%% (%llu bytes), sent after %llu bytes\n",
                static_cast<unsigned long long>(sent_before), kept,
                static_cast<unsigned long long>(size - missing), static_cast<unsigned long long>(sent_after));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

INSTANTIATE_TEST_SUITE_P(
    WaysOfStopping, ResumeTest,
    testing::Values(resume_case_t{"KillHard", stop_enum::kill_hard}, resume_case_t{"Crash", stop_enum::crash},
                    resume_case_t{"KeepInExitReminder", stop_enum::keep_in_exit_reminder}),
    [](const testing::TestParamInfo<resume_case_t>& info) { return std::string(info.param.name); });

// Closed while it seeds, the program comes back complete in the same
// folder: nothing is fetched again, and it seeds at once to a leecher that
// meets nobody else.
using ResumeWhileSeedingTest = StoppedDownloadTest;

TEST_F(ResumeWhileSeedingTest, ClosedWhileSeedingComesBackCompleteAndSeeds) {
    ASSERT_NO_FATAL_FAILURE(start_download(8 * mib + 4321, 0));
    LibtorrentPeer& seeder = *seeder_;
    ProgramUnderTest& p = program();
    ASSERT_TRUE(wait_complete(chosen_, 60000));
    // No exit reminder for a finished download.
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t sent = seeder.status().uploaded;

    ASSERT_TRUE(p.start()) << p.error();
    EXPECT_TRUE(p.wait_progress(100.0, 5000)) << "before Download Now! " << p.title_progress() << "%";
    ASSERT_TRUE(p.press_download_now()) << p.error();
    const std::uint16_t port = p.listen_port();
    ASSERT_NE(port, 0);
    // The program meets the seeder within a second; what it would fetch
    // shows in the seeder's totals a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(seeder.status().uploaded, sent) << "fetched again";
    seeder.stop();

    EXPECT_TRUE(libtorrent_leeches_from(port, "leecher", 60000));
    EXPECT_TRUE(same_content(chosen_));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// Data changed in place between two runs, in every piece, with the file's
// length kept and its modification time set back into the second it had:
// the next start still finds the change, checks, and downloads what no
// longer matches again; the window never shows 100% while the file on disk
// is wrong, and the download ends byte-exact.
using ChangedBetweenRunsTest = StoppedDownloadTest;

TEST_F(ChangedBetweenRunsTest, ChangeWithinTheSameSecondIsCheckedAndEndsByteExact) {
    const std::uint64_t size = 4 * mib;
    const std::uint64_t piece_length = 256 * 1024;  // start_download's pieces
    ASSERT_NO_FATAL_FAILURE(start_download(size, 512 * 1024));
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(40.0, 60000)) << "stopped at " << p.title_progress() << "%";
    const double kept = p.title_progress();
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();

    const std::string unfinished = chosen_ + "/data.bin.qm!";
    const std::string data = std::filesystem::exists(unfinished) ? unfinished : chosen_ + "/data.bin";
    struct stat closed {};
    ASSERT_EQ(::stat(data.c_str(), &closed), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(closed.st_size), size);
    {
        const int fd = ::open(data.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        for (std::uint64_t at = 1000; at < size; at += piece_length) {
            char bytes[8];
            ASSERT_EQ(::pread(fd, bytes, sizeof bytes, static_cast<off_t>(at)), 8);
            for (char& b : bytes) b = static_cast<char>(~b);
            ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(at)), 8);
        }
        ::close(fd);
    }
    const long other_nanoseconds = closed.st_mtim.tv_nsec == 0 ? 1 : closed.st_mtim.tv_nsec - 1;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {closed.st_mtim.tv_sec, other_nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
    struct stat changed {};
    ASSERT_EQ(::stat(data.c_str(), &changed), 0);
    ASSERT_EQ(changed.st_size, closed.st_size);
    ASSERT_EQ(changed.st_mtim.tv_sec, closed.st_mtim.tv_sec);

    CompleteWatch watch(p, [this] { return lies_as_seed(chosen_); });
    watch.start();
    ASSERT_TRUE(p.start()) << p.error();
    // Every piece was changed: once checked, nothing of the kept part is
    // left (unchecked, the window would show it kept).
    bool dropped = false;
    for (int i = 0; i < 300 && !dropped; ++i) {
        dropped = p.title_progress() >= 0.0 && p.title_progress() < 5.0;
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(dropped) << "kept " << kept << "% at the close, " << p.title_progress() << "% after the start";
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    watch.stop();
    EXPECT_FALSE(watch.wrong_complete()) << "the window showed 100% while the file was wrong";
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// The detail file is input, not truth. Each case stops a download at about
// half, changes the detail file (or the data behind its back) between the
// two runs, and lets the download end: what the detail file claims is
// checked before the finish, a detail file that does not describe the
// torrent is not used (the data on disk is checked instead), the window
// never reads 100% while a piece on disk is wrong, and the file ends
// byte-exact.
enum class detail_edit_enum {
    claim_extra_piece,
    piece_changed_stamp_restored,
    file_size_zero,
    file_size_doubled,
    file_size_halved,
    piece_length_halved,
};

struct detail_case_t {
    const char* name;
    detail_edit_enum edit;
};

void PrintTo(const detail_case_t& c, std::ostream* out) { *out << c.name; }

class DetailFileAsInputTest : public StoppedDownloadTest, public testing::WithParamInterface<detail_case_t> {
protected:
    static constexpr std::uint64_t size = 4 * mib;
    static constexpr std::uint64_t piece_length = 256 * 1024;  // start_download's pieces

    std::string detail_path() {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
            if (entry.path().string().ends_with("_detail.xml")) return entry.path().string();
        }
        return {};
    }
    std::string data_path() const {
        const std::string unfinished = chosen_ + "/data.bin.qm!";
        return std::filesystem::exists(unfinished) ? unfinished : chosen_ + "/data.bin";
    }
    // The verified field's bits, one per piece.
    static std::vector<bool> verified_bits(const std::string& text) {
        std::smatch m;
        std::vector<bool> bits;
        if (!std::regex_search(text, m, std::regex("<BitField>([0-9a-fA-F]+)</BitField>"))) return bits;
        const std::string hex = m[1];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
            for (int b = 7; b >= 0; --b) bits.push_back(((byte >> b) & 1) != 0);
        }
        return bits;
    }
    static std::string with_bits(std::string text, const std::vector<bool>& bits) {
        std::string hex;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            int byte = 0;
            for (std::size_t b = 0; b < 8; ++b) byte = (byte << 1) | (i + b < bits.size() && bits[i + b] ? 1 : 0);
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        return std::regex_replace(text, std::regex("<BitField>[0-9a-fA-F]+</BitField>"), "<BitField>" + hex + "</BitField>",
                                  std::regex_constants::format_first_only);
    }
    static std::string with_attribute(const std::string& text, const std::string& element, const std::string& name,
                                      const std::string& value) {
        return std::regex_replace(text, std::regex("(<" + element + "[^>]*\\s" + name + "=\")[0-9]+(\")"),
                                  "$1" + value + "$2", std::regex_constants::format_first_only);
    }
};

TEST_P(DetailFileAsInputTest, EndsByteExactWithoutAWrong100) {
    ASSERT_NO_FATAL_FAILURE(start_download(size, 512 * 1024));
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(40.0, 60000)) << "stopped at " << p.title_progress() << "%";
    // The seeder pauses first: on a busy machine the rest could otherwise
    // arrive while the program closes.
    seeder_->pause();
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();

    const std::string detail = detail_path();
    ASSERT_FALSE(detail.empty());
    const std::string before = qv_test::read_bytes(detail);
    std::string text = before;
    const std::vector<bool> verified = verified_bits(text);
    ASSERT_EQ(verified.size(), size / piece_length) << text.substr(0, 2000);
    const std::string data = data_path();
    switch (GetParam().edit) {
        case detail_edit_enum::claim_extra_piece: {
            std::vector<bool> claimed = verified;
            const auto missing = std::find(claimed.begin(), claimed.end(), false);
            ASSERT_NE(missing, claimed.end()) << "nothing missing";
            *missing = true;
            text = with_bits(text, claimed);
            break;
        }
        case detail_edit_enum::piece_changed_stamp_restored: {
            const auto held = std::find(verified.begin(), verified.end(), true);
            ASSERT_NE(held, verified.end()) << "nothing verified";
            const std::uint64_t at = static_cast<std::uint64_t>(held - verified.begin()) * piece_length + 1000;
            struct stat closed {};
            ASSERT_EQ(::stat(data.c_str(), &closed), 0);
            const int fd = ::open(data.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            char bytes[8];
            ASSERT_EQ(::pread(fd, bytes, sizeof bytes, static_cast<off_t>(at)), 8);
            for (char& b : bytes) b = static_cast<char>(~b);
            ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(at)), 8);
            ::close(fd);
            // As a disk's silent corruption leaves it: the stamp to the
            // nanosecond.
            const struct timespec times[2] = {{0, UTIME_OMIT}, closed.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
            struct stat changed {};
            ASSERT_EQ(::stat(data.c_str(), &changed), 0);
            ASSERT_EQ(changed.st_mtim.tv_sec, closed.st_mtim.tv_sec);
            ASSERT_EQ(changed.st_mtim.tv_nsec, closed.st_mtim.tv_nsec);
            break;
        }
        case detail_edit_enum::file_size_zero:
            text = with_attribute(text, "FileEntry", "Size", "0");
            break;
        case detail_edit_enum::file_size_doubled:
            text = with_attribute(text, "FileEntry", "Size", std::to_string(2 * size));
            break;
        case detail_edit_enum::file_size_halved:
            text = with_attribute(text, "FileEntry", "Size", std::to_string(size / 2));
            break;
        case detail_edit_enum::piece_length_halved:
            text = with_attribute(text, "BitFieldStatus", "PieceLength", std::to_string(piece_length / 2));
            break;
    }
    if (GetParam().edit != detail_edit_enum::piece_changed_stamp_restored) {
        ASSERT_NE(text, before) << "the edit found nothing to change";
        qv_test::write_bytes(detail, text);
    }

    // The program is closed: nothing reaches it until it runs again.
    seeder_->resume();
    CompleteWatch watch(p, [this] { return lies_as_seed(chosen_); });
    watch.start();
    ASSERT_TRUE(p.start()) << p.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(p.title_progress(), 100.0) << "before Download Now!";
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    watch.stop();
    EXPECT_FALSE(watch.wrong_complete()) << "the window showed 100% while the file was wrong";
    EXPECT_TRUE(same_content(chosen_));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

INSTANTIATE_TEST_SUITE_P(
    Edits, DetailFileAsInputTest,
    testing::Values(detail_case_t{"ClaimsOneExtraPiece", detail_edit_enum::claim_extra_piece},
                    detail_case_t{"PieceChangedWithStampRestored", detail_edit_enum::piece_changed_stamp_restored},
                    detail_case_t{"FileSizeZero", detail_edit_enum::file_size_zero},
                    detail_case_t{"FileSizeDoubled", detail_edit_enum::file_size_doubled},
                    detail_case_t{"FileSizeHalved", detail_edit_enum::file_size_halved},
                    detail_case_t{"PieceLengthHalved", detail_edit_enum::piece_length_halved}),
    [](const testing::TestParamInfo<detail_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv_e2e
