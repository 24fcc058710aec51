/*
 * Checks the process-wide BitTorrent context: its creation, replacement and destruction, its
 * default options, and two helpers that parse refused client codes and recognise padding file
 * names. The first two tests work through the global pointer and end with the context destroyed.
 * The others build a context on the stack, so they neither need nor disturb the global one.
 */
#include "core/bittorrent/base/bt_global_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace Core_BitTorrent;

// Destroys the context when the test's scope ends, also when a failed ASSERT returns early, so no
// context reaches the next test.
struct ContextGuard {
    ~ContextGuard() { destroy_global_context(); }
};

TEST(BtGlobalContext, CurrentPeerIdIsZeroWithoutContextAndFollowsAltSwitch) {
    destroy_global_context();
    // Without a context the result is still a pointer to 20 readable bytes, so a caller can copy
    // an id without a null check.
    const std::uint8_t* none = current_peer_id();
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(std::all_of(none, none + 20, [](std::uint8_t b) { return b == 0; }));

    ContextGuard guard;
    bt_global_context_t* context = create_global_context();
    ASSERT_EQ(context, global_context());
    // Exactly 20 bytes are copied: 8 of prefix and 12 of tail. The literal's closing zero stays
    // out, and memcmp is used because the id is not a terminated string.
    std::memcpy(context->peer_id, "-QM0000-aaaaaaaaaaaa", 20);
    std::memcpy(context->alt_peer_id, "-ZO3200-bbbbbbbbbbbb", 20);
    EXPECT_EQ(0, std::memcmp(current_peer_id(), "-QM0000-aaaaaaaaaaaa", 20));
    // The switch is read at each call, so it takes effect on a context already in use.
    context->bt.use_alt_peer_id = true;
    EXPECT_EQ(0, std::memcmp(current_peer_id(), "-ZO3200-bbbbbbbbbbbb", 20));

    destroy_global_context();
    EXPECT_EQ(global_context(), nullptr);
    EXPECT_TRUE(std::all_of(current_peer_id(), current_peer_id() + 20, [](std::uint8_t b) { return b == 0; }));
}

TEST(BtGlobalContext, CreateReplacesTheContextWithFreshDefaultsAndRandomIds) {
    ContextGuard guard;
    bt_global_context_t* first = create_global_context();
    // Both values differ from the defaults, so anything carried over into the second context would
    // show. The first pointer is not used again after the replacement.
    first->keep_files = false;
    first->refused_clients.insert(3);
    bt_global_context_t* second = create_global_context();
    EXPECT_EQ(second, global_context());
    EXPECT_TRUE(second->keep_files);
    EXPECT_TRUE(second->refused_clients.empty());
    // Two random 20-byte ids agreeing by chance is out of the question.
    EXPECT_NE(0, std::memcmp(second->peer_id, second->alt_peer_id, 20));
}

TEST(BtGlobalContext, Defaults) {
    const bt_global_context_t c;
    const bt_disk_options_t& d = c.disk;
    EXPECT_FALSE(d.buffered_io);
    EXPECT_TRUE(d.read_cache);
    EXPECT_FALSE(d.verify_writes);
    EXPECT_EQ(5, d.cache_min_mib);
    EXPECT_EQ(50, d.cache_max_mib);
    EXPECT_EQ(1, d.evict_idle);
    EXPECT_EQ(50, d.memory_reserve_mib);
    EXPECT_EQ(50, d.write_stop_mib);
    EXPECT_EQ(10, d.write_resume_mib);

    const bool bytes[7] = {c.keep_files, c.unfinished_suffix, c.hash_check_below_normal, c.verify_after_download,
                           c.hash_check_existing, c.mark_downloaded_files, c.ask_before_hash};
    const bool expected_bytes[7] = {true, true, true, false, true, true, false};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(expected_bytes[i], bytes[i]) << "option byte " << i;

    const bt_options_t& o = c.bt;
    EXPECT_EQ(1, o.encryption);
    EXPECT_EQ(0, o.encryption_out);
    EXPECT_EQ(0, o.p2sp_source_kinds);
    EXPECT_EQ(1, o.peer_filter);
    // The 14 flags are contiguous, in their declared order.
    const bool* flags = &o.sequential_download;
    // The loop below walks the flags by pointer from the first one, so the last must lie 13 places
    // on. A flag added to the group changes this offset, the array and the loop bound together.
    EXPECT_EQ(&o.use_alt_peer_id, flags + 13);
    const bool expected_flags[14] = {1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(expected_flags[i], flags[i]) << "flag " << i;
    EXPECT_EQ(60, o.slow_peer_seconds);
    EXPECT_EQ(1024, o.slow_peer_bytes);
    EXPECT_EQ(50, o.pool_limit);
    EXPECT_EQ(0, o.upload_rate_max);
    EXPECT_EQ(0, o.upload_rate_min);
    EXPECT_TRUE(o.refused_clients_text.empty());
    EXPECT_FALSE(o.incoming_filter);

    EXPECT_TRUE(c.family_extensions);
    EXPECT_TRUE(std::all_of(std::begin(c.choke_counters), std::end(c.choke_counters), [](auto v) { return v == 0; }));
    EXPECT_TRUE(c.refused_clients.empty());
}

TEST(BtGlobalContext, OptionsAssignmentCopiesTextAndFilter) {
    bt_options_t source;
    // The default is 50, so a 0 found after the assignment can only have come from the source.
    source.pool_limit = 0;
    source.no_choke_round = true;
    source.refused_clients_text = "xl";
    source.incoming_filter = [](std::uint32_t ip) { return ip != 7; };
    bt_global_context_t context;
    context.bt = source;
    EXPECT_EQ(0, context.bt.pool_limit);
    EXPECT_TRUE(context.bt.no_choke_round);
    EXPECT_EQ("xl", context.bt.refused_clients_text);
    ASSERT_TRUE(context.bt.incoming_filter);
    EXPECT_FALSE(context.bt.incoming_filter(7));
    EXPECT_TRUE(context.bt.incoming_filter(8));
}

TEST(BtGlobalContext, RefusedClients) {
    struct Case {
        const char* text;
        std::set<int> expected;
    };
    // The fourth row shows each code's number, from qm as 0 to un as 8. Codes match exactly: other
    // case, an inner or trailing space or an extra letter gives nothing. Repeats use up the ten
    // pieces too: after nine bs, un is the tenth and counts, while xl is the eleventh and is
    // dropped.
    const Case cases[] = {
        {"ut,xl,,az", {5, 7, 6}},
        {"UT", {}},
        {"", {}},
        {"qm,bs,fg,of,qq,ut,az,xl,un", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // Twelve valid codes: only the first ten pieces are looked at.
        {"qm,qm,qm,qm,qm,qm,qm,qm,qm,qm,ut,az", {0}},
        {"bs,bs,bs,bs,bs,bs,bs,bs,bs,un,xl", {1, 8}},
        {"u t,utx,ut ,ut", {5}},
        {"zz,az", {6}},
    };
    for (const Case& c : cases) {
        bt_global_context_t context;
        context.refused_clients = {4};  // replaced, never merged
        set_refused_clients(context, c.text);
        EXPECT_EQ(c.expected, context.refused_clients) << c.text;
    }
}

TEST(BtGlobalContext, RefusedClientsFromTheContextsOwnText) {
    bt_global_context_t context;
    context.bt.refused_clients_text = "az,qq";
    // The argument is text owned by the context being changed, and it must still be read
    // correctly: az gives 6 and qq gives 4.
    set_refused_clients(context, context.bt.refused_clients_text);
    EXPECT_EQ((std::set<int>{4, 6}), context.refused_clients);
}

TEST(BtGlobalContext, PaddingFileName) {
    EXPECT_FALSE(is_padding_file_name(L"_____padding_file_"));
    EXPECT_TRUE(is_padding_file_name(L"_____padding_file_0"));
    EXPECT_TRUE(is_padding_file_name(L"_____padding_file_12_____"));
    // Four underscores and two digits make the same 19 characters as the accepted name above, so
    // length alone does not decide.
    EXPECT_FALSE(is_padding_file_name(L"____padding_file_00"));
    EXPECT_FALSE(is_padding_file_name(L"_____PADDING_FILE_0"));
    EXPECT_FALSE(is_padding_file_name(L"x_____padding_file_0"));
    EXPECT_FALSE(is_padding_file_name(L""));
}

}  // namespace
