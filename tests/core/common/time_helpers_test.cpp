/*
 * Checks the time helpers: a millisecond tick count that goes on past 32 bits, the local and UTC
 * readings, and conversions between calendar times, Unix seconds and text. A fake clock supplies
 * the readings, so the expected values are exact. Input with no valid date behind it gives a
 * special value, the epoch or a refusal, depending on the function.
 */
#include "core/common/time_helpers.h"

#include "tests/support/fake_clock.h"

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

TEST(TickCountMs, FollowsTheFakeClockAndSurvivesAWrap) {
    // Starts 296 ms short of 2^32. The later reading of 200 is lower than this one, so it counts
    // as one wrap and gives 2^32 + 200, which is 496 ms further on.
    qv_test::FakeClock clock(4294967000u);
    EXPECT_EQ(4294967000u, Core_Common::tick_count_ms());
    clock.set_tick(200);
    EXPECT_EQ((std::uint64_t{1} << 32) + 200, Core_Common::tick_count_ms());
    clock.advance(50);
    EXPECT_EQ((std::uint64_t{1} << 32) + 250, Core_Common::tick_count_ms());
}

TEST(LocalNow, ReadsWholeSecondsFromTheClock) {
    qv_test::FakeClock clock;
    // The 789 milliseconds are dropped, not rounded up to the next second.
    clock.set_local({2011, 3, 15, 14, 25, 30, 789});
    EXPECT_EQ(boost::posix_time::time_from_string("2011-03-15 14:25:30"), Core_Common::local_now());
    clock.set_local({2011, 2, 30, 0, 0, 0, 0});  // not a date: the epoch
    EXPECT_EQ(boost::posix_time::time_from_string("1970-01-01 00:00:00"), Core_Common::local_now());
    // UTC comes from its own reading, never from the local one.
    clock.set_utc({2040, 7, 1, 23, 59, 59, 999});
    EXPECT_EQ(boost::posix_time::time_from_string("2040-07-01 23:59:59"), Core_Common::utc_now());
}

}  // namespace

namespace {

using Core_Common::ptime;

ptime at(const char* text) { return boost::posix_time::time_from_string(text); }

TEST(UnixSeconds, SixtyFourBitsBothWays) {
    EXPECT_EQ(0, Core_Common::to_unix_seconds(at("1970-01-01 00:00:00")));
    // 15048 days of 86400 seconds make 1300147200, and 14:25:30 adds 51930.
    EXPECT_EQ(1300199130, Core_Common::to_unix_seconds(at("2011-03-15 14:25:30")));
    // Past 2038 the value is kept, not reduced to 32 bits.
    EXPECT_EQ(2147483648LL, Core_Common::to_unix_seconds(at("2038-01-19 03:14:08")));
    // 2^32 + 60 seconds; cut to 32 bits it would come out as one minute past the epoch.
    EXPECT_EQ(at("2106-02-07 06:29:16"), Core_Common::from_unix_seconds(4294967296LL + 60));
    EXPECT_EQ(at("1901-12-13 20:45:52"), Core_Common::from_unix_seconds(-2147483648LL));
    EXPECT_EQ(at("2500-01-01 00:00:00"),
              Core_Common::from_unix_seconds(Core_Common::to_unix_seconds(at("2500-01-01 00:00:00"))));
    EXPECT_EQ(at("2011-03-15 00:00:00"), Core_Common::day_start(at("2011-03-15 14:25:30")));
    // Beyond the calendar (years 1400 to 9999) there is no date, never an overflow.
    for (const std::int64_t seconds : std::initializer_list<std::int64_t>{253402300800LL, -17987443201LL, 3333333333333333333LL,
                                       INT64_MIN, INT64_MAX})
        EXPECT_TRUE(Core_Common::from_unix_seconds(seconds).is_special()) << seconds;
    // The last second that still has a date; one more, 253402300800, is refused above. The next
    // check does the same for the first second of the year 1400.
    EXPECT_EQ(at("9999-12-31 23:59:59"), Core_Common::from_unix_seconds(253402300799LL));
    EXPECT_EQ(at("1400-01-01 00:00:00"), Core_Common::from_unix_seconds(-17987443200LL));
}

TEST(ParseTime, KnownFormsAndTheIntegerForm) {
    struct Case {
        const char* text;
        bool ok;
        const char* expected;
    };
    // Digits alone are read as Unix seconds, but the whole text has to be one number: "12 34" is
    // refused, not taken as 12. Names of months and weekdays and a trailing zone are accepted.
    const Case cases[] = {
        {"2011-03-15 14:25:30", true, "2011-03-15 14:25:30"},
        {"20110315T142530", true, "2011-03-15 14:25:30"},
        {"2011-Mar-15 14:25:30 UTC", true, "2011-03-15 14:25:30"},
        {"Tue, 15 Mar 2011 14:25:30 +0000", true, "2011-03-15 14:25:30"},
        {"1300199130", true, "2011-03-15 14:25:30"},
        {"yesterday", false, nullptr},
        {"", false, nullptr},
        {"12 34", false, nullptr},
    };
    for (const Case& c : cases) {
        // Starts as no date, so a call that reports success without writing a result fails the
        // comparison.
        ptime out(boost::posix_time::not_a_date_time);
        EXPECT_EQ(c.ok, Core_Common::parse_time(out, c.text)) << c.text;
        if (c.ok) {
            EXPECT_EQ(at(c.expected), out) << c.text;
        }
    }
}

TEST(FormatTime, WritesWithTheFormatAndRefusesSpecialValues) {
    // The old text shows that a refused call empties its output and does not leave an earlier
    // result behind.
    std::string out = "stale";
    EXPECT_FALSE(Core_Common::format_time(ptime(boost::posix_time::not_a_date_time), out, "%Y"));
    EXPECT_EQ("", out);
    EXPECT_EQ("2011-03-15 14:25:30", Core_Common::time_to_text(at("2011-03-15 14:25:30")));
    EXPECT_EQ(L"2011-03-15 14:25:30", Core_Common::time_to_text_w(at("2011-03-15 14:25:30")));
    EXPECT_EQ("14:25:30.000000", Core_Common::time_to_string(at("2011-03-15 14:25:30"), "%H:%M:%S.%f"));
    // Infinite times are refused like missing ones; this form has no success flag, so the empty
    // string is the only sign.
    EXPECT_EQ("", Core_Common::time_to_string(ptime(boost::posix_time::pos_infin), "%Y"));
}

}  // namespace
