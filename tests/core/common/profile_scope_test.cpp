/*
 * Checks that nested scopes on one slot add their time once, when the outermost closes, and that
 * indexes outside the slots change nothing.
 */
#include "core/common/profile_scope.h"

#include <gtest/gtest.h>

namespace {

using Core_Common::profile_depth;
using Core_Common::profile_elapsed;
using Core_Common::profile_scope;

TEST(ProfileScope, NestedScopesMeasureOnlyTheOutermost) {
    const std::uint64_t before = profile_elapsed(3);
    std::uint64_t before_scope = 0;
    std::uint64_t inside_first = 0;
    std::uint64_t inside_last = 0;
    {
        // Counter readings just outside and just inside the outer scope give the upper and lower
        // bound for the time it adds, so no exact duration is needed.
        before_scope = Core_Common::profile_counter();
        profile_scope outer(3);
        inside_first = Core_Common::profile_counter();
        EXPECT_EQ(1, profile_depth(3));
        {
            profile_scope inner(3);
            EXPECT_EQ(2, profile_depth(3));
        }
        EXPECT_EQ(1, profile_depth(3));
        EXPECT_EQ(before, profile_elapsed(3));  // the inner scope added nothing
        inside_last = Core_Common::profile_counter();
    }
    const std::uint64_t after_scope = Core_Common::profile_counter();
    EXPECT_EQ(0, profile_depth(3));
    const std::uint64_t added = profile_elapsed(3) - before;
    EXPECT_GE(added, inside_last - inside_first);
    EXPECT_LE(added, after_scope - before_scope);
}

TEST(ProfileScope, IndexOutsideTheSlotsIsIgnored) {
    { profile_scope ignored(10); }
    { profile_scope ignored(-1); }
    // Reading with an outside index is allowed as well and gives 0.
    EXPECT_EQ(0u, profile_elapsed(10));
    EXPECT_EQ(0, profile_depth(10));
}

}  // namespace
