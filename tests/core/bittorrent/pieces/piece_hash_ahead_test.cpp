#include "core/bittorrent/pieces/piece_hash_ahead.h"

#include "core/common/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Core_BitTorrent::piece_hash_progress_t;

constexpr std::uint32_t block = 16384;
constexpr std::uint32_t blocks = 8;

std::string piece_bytes() {
    std::string bytes(block * blocks, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

std::string digest_of(const std::string& bytes) {
    std::uint8_t out[20];
    Core_Common::sha1_digest(bytes.data(), bytes.size(), out, false);
    return std::string(reinterpret_cast<const char*>(out), 20);
}

struct order_case_t {
    const char* name;
    std::vector<std::uint32_t> order;  // blocks in arrival order
    std::uint32_t handed_before_last;  // blocks handed on before the last arrives
};

// Blocks are copied into a block of memory in some order; the digest is
// always the piece's own, and only what joins the start is hashed ahead.
TEST(PieceHashAhead, TheDigestIsThePiecesWhateverTheOrderOfItsBlocks) {
    const std::string source = piece_bytes();
    const std::vector<order_case_t> cases = {
        {"in order", {0, 1, 2, 3, 4, 5, 6, 7}, 7},
        {"reversed", {7, 6, 5, 4, 3, 2, 1, 0}, 0},
        {"a gap filled last", {0, 1, 3, 4, 5, 6, 7, 2}, 2},
        {"interleaved", {1, 0, 3, 2, 5, 4, 7, 6}, 6},
    };
    for (const order_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> memory(source.size(), 0);
        piece_hash_progress_t progress;
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            if (i + 1 == c.order.size()) {
                EXPECT_EQ(c.handed_before_last * block, progress.handed_on());
            }
            const std::uint32_t offset = c.order[i] * block;
            std::memcpy(memory.data() + offset, source.data() + offset, block);
            progress.stored(memory.data(), offset, block);
        }
        std::uint8_t out[20];
        ASSERT_TRUE(progress.finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));
        EXPECT_EQ(digest_of(source), std::string(reinterpret_cast<const char*>(out), 20));
        // Used once.
        EXPECT_FALSE(progress.finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));
    }
}

// Bytes stored again under the part already hashed changed it: the progress
// gives up and the caller hashes the piece itself; nothing stored at the
// start leaves nothing to finish either.
TEST(PieceHashAhead, ChangedOrMissingStartGivesNoDigest) {
    const std::string source = piece_bytes();
    std::vector<char> memory(source.begin(), source.end());
    std::uint8_t out[20];

    piece_hash_progress_t again;
    again.stored(memory.data(), 0, block);
    again.stored(memory.data(), block, block);
    again.stored(memory.data(), 0, block);
    EXPECT_FALSE(again.finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));

    piece_hash_progress_t no_start;
    no_start.stored(memory.data(), block, block);
    EXPECT_FALSE(no_start.finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));

    piece_hash_progress_t none;
    EXPECT_FALSE(none.finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));
}

// Settling leaves the worker nothing of the piece: the bytes may move to
// other memory and the old memory change; what was not hashed yet is hashed
// from where the bytes lie next.
TEST(PieceHashAhead, AfterSettlingTheBytesMayMove) {
    const std::string source = piece_bytes();
    for (int round = 0; round < 20; ++round) {
        std::vector<char> first(source.begin(), source.end());
        piece_hash_progress_t progress;
        for (std::uint32_t b = 0; b < blocks - 2; ++b) progress.stored(first.data(), b * block, block);
        progress.settle();
        std::vector<char> second(first);
        std::fill(first.begin(), first.end(), 0);
        for (std::uint32_t b = blocks - 2; b < blocks; ++b) progress.stored(second.data(), b * block, block);
        std::uint8_t out[20];
        ASSERT_TRUE(progress.finish(second.data(), static_cast<std::uint32_t>(second.size()), out));
        ASSERT_EQ(digest_of(source), std::string(reinterpret_cast<const char*>(out), 20)) << "round " << round;
    }
}

// A progress moved away (the cache's entries move in their list) keeps its
// work; the one it replaced settles first.
TEST(PieceHashAhead, AMovedProgressKeepsItsWork) {
    const std::string source = piece_bytes();
    std::vector<char> memory(source.begin(), source.end());
    std::vector<piece_hash_progress_t> list(2);
    for (std::uint32_t b = 0; b + 1 < blocks; ++b) list[1].stored(memory.data(), b * block, block);
    list.erase(list.begin());
    list[0].stored(memory.data(), (blocks - 1) * block, block);
    std::uint8_t out[20];
    ASSERT_TRUE(list[0].finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));
    EXPECT_EQ(digest_of(source), std::string(reinterpret_cast<const char*>(out), 20));
}

// Blocks arriving one at a time, as from a peer, more slowly than the worker
// hashes them: the sleeping worker is woken once a batch waits, not for each
// block (waking it cost more than hashing a block), and the digest is still
// the piece's own, whatever the worker had not taken when the piece ended.
TEST(PieceHashAhead, ASleepingWorkerIsWokenForBatchesNotForEveryBlock) {
    constexpr std::uint32_t piece_blocks = 64;  // 1 MiB
    std::string source(block * piece_blocks, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 31 + i / 5) & 0xff);
    Core_BitTorrent::PieceHashAhead& worker = Core_BitTorrent::PieceHashAhead::instance();
    std::vector<char> memory(source.size(), 0);
    piece_hash_progress_t progress;
    const std::uint64_t wake_ups_before = worker.wake_ups();
    for (std::uint32_t i = 0; i < piece_blocks; ++i) {
        const std::uint32_t offset = i * block;
        std::memcpy(memory.data() + offset, source.data() + offset, block);
        progress.stored(memory.data(), offset, block);
        // Time for the worker to finish what it took and fall asleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(worker.wake_ups() - wake_ups_before, source.size() / Core_BitTorrent::PieceHashAhead::wake_bytes);
    std::uint8_t out[20];
    ASSERT_TRUE(progress.finish(memory.data(), static_cast<std::uint32_t>(memory.size()), out));
    EXPECT_EQ(digest_of(source), std::string(reinterpret_cast<const char*>(out), 20));
    EXPECT_EQ(0u, worker.queued_bytes());
}

}  // namespace
