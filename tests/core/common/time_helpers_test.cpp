#include "core/common/time_helpers.h"

#include "tests/support/fake_clock.h"

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <gtest/gtest.h>

namespace {

TEST(TickCountMs, FollowsTheFakeClockAndSurvivesAWrap) {
    qv_test::FakeClock clock(4294967000u);
    EXPECT_EQ(4294967000u, Core_Common::tick_count_ms());
    clock.set_tick(200);
    EXPECT_EQ((std::uint64_t{1} << 32) + 200, Core_Common::tick_count_ms());
    clock.advance(50);
    EXPECT_EQ((std::uint64_t{1} << 32) + 250, Core_Common::tick_count_ms());
}

TEST(LocalNow, ReadsWholeSecondsFromTheClock) {
    qv_test::FakeClock clock;
    clock.set_local({2011, 3, 15, 14, 25, 30, 789});
    EXPECT_EQ(boost::posix_time::time_from_string("2011-03-15 14:25:30"), Core_Common::local_now());
    clock.set_local({2011, 2, 30, 0, 0, 0, 0});  // not a date: the epoch
    EXPECT_EQ(boost::posix_time::time_from_string("1970-01-01 00:00:00"), Core_Common::local_now());
}

}  // namespace
