/*
 * Checks the logger's output byte by byte, along with its fixed-width names, its scope path and
 * its streaming of wide text. A recording_sink turns each call from the logger into one string and
 * appends it to a vector owned by the test, so a single comparison covers content, order and which
 * sinks were reached. The fake clock has to be set before the compared messages are emitted, since
 * the time is part of each line. Scopes live on a stack per thread, and a test that pops by hand
 * has to restore what its scope objects will pop later.
 */
#include "core/common/core_logger.h"

#include "core/common/string_utils.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_Common;

// Records every call, in order, as one text per call.
class recording_sink : public log_sink_t {
public:
    // Holds the vector by reference, so the vector must outlive the sink. Several sinks may share
    // one vector; the id then shows whose call came when.
    recording_sink(std::vector<std::string>& calls, std::string id) : calls_(calls), id_(id) {}
    void write_line(int kind, const std::string& line) override {
        calls_.push_back(id_ + " line " + std::to_string(kind) + " " + line);
    }
    void write_record(int kind, int level, int category, const std::string& tag,
                      const std::string& source, int value, const std::string& message) override {
        // The angle brackets make padding and empty texts visible in a failed comparison: a padded
        // tag shows as <[BT_TASK]     >, an empty source as <>.
        std::ostringstream out;
        out << id_ << " record " << kind << "," << level << "," << category << ",<" << tag
            << ">,<" << source << ">," << value << ",<" << message << ">";
        calls_.push_back(out.str());
    }

private:
    std::vector<std::string>& calls_;
    std::string id_;
};

TEST(CoreLogger, LinesReachEverySinkRecordFirstByteExact) {
    qv_test::FakeClock clock;
    clock.set_local({2011, 3, 15, 9, 5, 7, 0});
    std::vector<std::string> calls;
    recording_sink first(calls, "A"), second(calls, "B");
    core_logger_t logger;
    // The expected calls below don't contain this message: it is dropped, not kept for sinks added
    // later.
    logger.emit("dropped: no sink yet", log_core, log_level_normal);
    logger.add_sink(&first);
    logger.add_sink(&second);

    logger.emit("msg", log_bt_task, log_level_debug);
    // The leading 1 is the level digit, joined to the time 09:05:07 without a separator. The tag
    // is padded to 14 characters and the line ends in CR LF.
    const std::string line = "109:05:07.000000[BT_TASK]     msg\r\n";
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "A record 1,1,18,<[BT_TASK]     >,<>,0,<msg>",
                         "A line 1 " + line,
                         "B record 1,1,18,<[BT_TASK]     >,<>,0,<msg>",
                         "B line 1 " + line,
                     }));

    calls.clear();
    logger.remove_sink(&first);
    {
        // The scope path appears only in the line, as [Task.Piece]; the record carries the bare
        // message. Both scopes end with the block, so "after" is written without a path.
        log_scope task("Task");
        log_scope piece("Piece");
        logger.emit("saved 3 \x01 bytes", log_task_manage, log_level_error);
    }
    logger.emit("after", log_soft_update, log_level_normal);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "B record 1,3,33,<[TASK_MANAGE] >,<>,0,<saved 3 \x01 bytes>",
                         "B line 1 309:05:07.000000[TASK_MANAGE] [Task.Piece]saved 3 \x01 bytes\r\n",
                         "B record 1,0,34,<[SOFT_UPDATE] >,<>,0,<after>",
                         "B line 1 009:05:07.000000[SOFT_UPDATE] after\r\n",
                     }));
}

TEST(CoreLogger, LevelNamesAndCategoryTagsHaveFixedWidths) {
    for (int level = 0; level < log_level_count; ++level) {
        EXPECT_EQ(std::string(log_level_name(level)).size(), 12u) << level;
        EXPECT_TRUE(log_level_enabled(level));
    }
    for (int category = 0; category < log_category_count; ++category) {
        const std::string tag = log_category_tag(category);
        EXPECT_EQ(tag.size(), 14u) << category;
        EXPECT_EQ(tag.front(), '[') << category;
        EXPECT_TRUE(log_category_enabled(category));
    }
    // [CORE] has 6 characters and gets 8 blanks, [TASK_MANAGE] has 13 and gets one: 14 in both
    // cases.
    EXPECT_STREQ(log_category_tag(0), "[CORE]        ");
    EXPECT_STREQ(log_category_tag(33), "[TASK_MANAGE] ");
    EXPECT_STREQ(log_level_name(2), "[WARNING]   ");
    // A category out of range must give an empty string and not null, because EXPECT_STREQ tells
    // the two apart.
    for (int bad : {-1, 35, 1000}) {
        EXPECT_STREQ(log_category_tag(bad), "");
        EXPECT_FALSE(log_category_enabled(bad));
    }
    EXPECT_FALSE(log_level_enabled(4));
    EXPECT_FALSE(log_level_enabled(-1));
}

TEST(CoreLogger, ScopePathDropsRepeatedAndLeadingEmptyNames) {
    struct row_t {
        std::vector<std::string> names;
        std::string path;
    };
    // Only neighbouring repeats collapse: A, A, B gives [A.B], while A, B, A keeps all three. When
    // nothing but empty names is left, the brackets go too.
    const std::vector<row_t> rows = {
        {{}, ""},
        {{"A", "B", "C"}, "[A.B.C]"},
        {{"A", "A", "B"}, "[A.B]"},
        {{"S", "S", "F"}, "[S.F]"},
        {{"", ""}, ""},
        {{"", "X"}, "[X]"},
        {{"A", "B", "A"}, "[A.B.A]"},
    };
    for (const row_t& row : rows) EXPECT_EQ(log_scope_path(row.names), row.path);
}

TEST(CoreLogger, ScopeStacksArePerThread) {
    log_scope outer("Main");
    std::string other_path = "unset";
    std::thread([&] {
        log_scope inner("Worker");
        other_path = log_scope_path();
    }).join();
    EXPECT_EQ(other_path, "[Worker]");
    EXPECT_EQ(log_scope_path(), "[Main]");
    // The first pop takes "Main", which belongs to outer; the second meets the empty stack.
    pop_log_scope();
    pop_log_scope();  // an empty stack stays empty
    EXPECT_EQ(log_scope_path(), "");
    push_log_scope("Main");  // for the scope object's own pop
}

TEST(CoreLogger, WideTextGoesThroughTheAnsiConversion) {
    const std::wstring texts[] = {L"", L"plain", L"C:\\Ordner\\\u00e9t\u00e9", L"\u4e2d\u6587"};
    for (const std::wstring& text : texts) {
        std::ostringstream from_string, from_pointer;
        from_string << text;
        from_pointer << text.c_str();
        EXPECT_EQ(from_string.str(), wide_to_multibyte(text, code_page_ansi));
        EXPECT_EQ(from_pointer.str(), from_string.str());
    }
    std::ostringstream stream;
    stream << L"" << std::wstring();
    EXPECT_TRUE(stream.str().empty());
    stream << "size " << 3 << L" \u00e9";
    // U+00E9 becomes the two bytes C3 A9, and narrow text, numbers and wide text mix in one
    // stream.
    EXPECT_EQ(stream.str(), "size 3 \xC3\xA9");
}

}  // namespace
