// The task as its peers see it: the pieces and the size appear once the
// torrent is loaded, and what peers learn about the .torrent reaches the
// task's torrent fetch only while the task has one.
#include "core/bittorrent/task/peer_task_adapter.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using Core_BitTorrent::PeerTaskAdapter;

TEST_F(BitTorrentTaskTest, PeersSeeThePiecesOnlyOnceTheTorrentIsLoadedAndFeedTheTorrentFetch) {
    PeerTaskAdapter handler(task());
    EXPECT_EQ(handler.piece_manage(), nullptr);
    EXPECT_EQ(handler.total_size(), 0u);
    EXPECT_FALSE(handler.is_fetching_metadata());
    // No fetch: nothing to tell.
    handler.on_metadata_received("d4:name1:xe");
    handler.request_torrent_from_peer(0x0100007f, 6881);
    EXPECT_TRUE(parts_.take("fetch").empty());

    task().create_torrent_fetch();
    EXPECT_TRUE(handler.is_fetching_metadata());
    handler.on_metadata_received("d4:name1:xe");
    handler.request_torrent_from_peer(0x0100007f, 6881);
    EXPECT_EQ((call_list{"fetch on_metadata_received 11", "fetch request_from_peer 16777343:6881"}),
              parts_.take("fetch"));

    ASSERT_TRUE(load(make_torrent({{"a.bin", std::string(70000, 'a')}, {"b.bin", std::string(1000, 'b')}})));
    EXPECT_FALSE(handler.is_fetching_metadata());
    EXPECT_EQ(handler.piece_manage(), &task().piece_manage());
    EXPECT_EQ(handler.total_size(), 71000u);
    EXPECT_EQ(handler.info_hash(), task().info_hash());
    EXPECT_FALSE(handler.is_running());
}

}  // namespace
