/*
 * Checks how a task's event log turns codes and parameters into texts. A text function shared by
 * the whole process supplies a template for a code, and the log fills its ${NAME} placeholders and
 * keeps the result with the time and code. Debug lines also depend on a global switch, and tracker
 * records are kept apart, in one trimmed list per key. The last test needs no log: it compares the
 * built-in English texts with a table of the parameters they must use.
 */
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/base/task_event_texts.h"

#include "core/common/core_globals.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using namespace Core_BitTorrent;

class TaskEventLogTest : public ::testing::Test {
protected:
    void SetUp() override { saved_debug_ = Core_Common::core_debug_enabled.load(); }
    // The text function and the debug switch are global and outlive the fixture, so both are put
    // back here. TearDown runs after a failed ASSERT too.
    void TearDown() override {
        set_event_text_function({});
        Core_Common::core_debug_enabled = saved_debug_;
    }

    // Texts a host might install: debug lines show their content, code 13
    // names the file between two words, code 12 uses both its parameters.
    static void install_texts() {
        set_event_text_function([](int code) -> std::wstring {
            switch (code) {
            case 0: case 1: case 2: return L"${CONTENT}";
            case 12: return L"recovered ${RECOVERED_BYTE}, dropped ${DROPPED_BYTE}";
            case 13: return L"file ${FILE_NAME} done";
            case 15: return L"${SEEDING_TIME}/${SEED_NUM}/${SHARE_RATIO}";
            case 19: return L"${FILE_NAME}: ${ERROR_MSG} (${FILE_NAME})";
            // Codes without a template of their own stay recognisable: a stopped task, code 10,
            // reads "code 10".
            default: return L"code " + std::to_wstring(code);
            }
        });
    }

    // Declared before the log, so it is constructed first and destroyed last.
    qv_test::FakeClock clock_;
    TaskEventLog log_;
    bool saved_debug_ = false;
};

TEST_F(TaskEventLogTest, WithoutTextFunctionTextsAreEmptyButTimeAndCodeAreKept) {
    set_event_text_function({});
    // The last field, 654, does not appear in the time text expected below, which ends at whole
    // seconds.
    clock_.set_local({2012, 7, 1, 9, 8, 7, 654});
    log_.add_event_param(event_file_completed, L"FILE_NAME", L"a.bin");
    log_.add_event(event_task_started);
    ASSERT_EQ(2u, log_.events().size());
    EXPECT_EQ(13, log_.events()[0].code);
    EXPECT_EQ(L"", log_.events()[0].text);
    EXPECT_EQ(9, log_.events()[1].code);
    EXPECT_EQ("2012-07-01 09:08:07", Core_Common::time_to_text(log_.events()[0].time));
    EXPECT_EQ(L"", TaskEventLog::event_text(13));
}

TEST_F(TaskEventLogTest, ParametersAreSubstitutedInTheInstalledText) {
    install_texts();
    log_.add_event_param(event_file_completed, L"FILE_NAME", L"dir/a.bin");
    // The same placeholder twice, both replaced.
    log_.add_event_param2(event_file_error_stop, L"FILE_NAME", L"b", L"ERROR_MSG", L"No space left");
    // A name absent from the text changes nothing.
    log_.add_event_param(event_file_completed, L"PATH", L"/x");
    // A value holding its own placeholder is not searched again.
    log_.add_event_param(event_file_completed, L"FILE_NAME", L"${FILE_NAME}x");
    // Parameters apply in the order given: a later one also fills what an
    // earlier value brought in.
    log_.add_event_param2(event_hash_check_ended, L"RECOVERED_BYTE", L"${DROPPED_BYTE}", L"DROPPED_BYTE", L"5");
    log_.add_event(event_task_stopped);
    // This call takes no code; the record is expected to carry 15, whose template holds these
    // three names.
    log_.add_event_param3(L"SEEDING_TIME", L"3600", L"SEED_NUM", L"4", L"SHARE_RATIO", L"150");

    const auto& e = log_.events();
    ASSERT_EQ(7u, e.size());
    EXPECT_EQ(L"file dir/a.bin done", e[0].text);
    EXPECT_EQ(L"b: No space left (b)", e[1].text);
    // A placeholder that no parameter fills stays in the text as it is.
    EXPECT_EQ(L"file ${FILE_NAME} done", e[2].text);
    EXPECT_EQ(L"file ${FILE_NAME}x done", e[3].text);
    // The first parameter turns the text into "recovered ${DROPPED_BYTE}, dropped
    // ${DROPPED_BYTE}", and the second then fills both places with 5.
    EXPECT_EQ(L"recovered 5, dropped 5", e[4].text);
    EXPECT_EQ(L"code 10", e[5].text);
    EXPECT_EQ(15, e[6].code);
    EXPECT_EQ(L"3600/4/150", e[6].text);
}

TEST_F(TaskEventLogTest, DebugLinesFollowTheCoreDebugSwitch) {
    install_texts();
    Core_Common::core_debug_enabled = false;
    log_.debug_info(L"piece_manage prepare begin.");
    log_.debug_warning(L"w");
    log_.debug_error(L"e");
    EXPECT_TRUE(log_.events().empty());

    Core_Common::core_debug_enabled = true;
    log_.debug_info(L"piece_manage prepare begin.");
    log_.debug_warning(L"w");
    log_.debug_error(L"e");
    const auto& e = log_.events();
    // Exactly three: the lines sent while the switch was off were dropped, not held back until it
    // came on.
    ASSERT_EQ(3u, e.size());
    EXPECT_EQ(0, e[0].code);
    // The template for code 0 is only ${CONTENT}, so the prefix is part of the value put in, which
    // is why it vanishes as well when there is no template.
    EXPECT_EQ(L"[DEBUG] piece_manage prepare begin.", e[0].text);
    EXPECT_EQ(1, e[1].code);
    EXPECT_EQ(L"[DEBUG] w", e[1].text);
    EXPECT_EQ(2, e[2].code);
    EXPECT_EQ(L"[DEBUG] e", e[2].text);

    // Without texts the debug line is still recorded, with an empty text.
    set_event_text_function({});
    log_.debug_info(L"x");
    // The reference taken above follows the log's own list, so it shows the fourth line without
    // being fetched again.
    ASSERT_EQ(4u, e.size());
    EXPECT_EQ(L"", e[3].text);
}

TEST_F(TaskEventLogTest, TrackerLogIsTrimmedPerKey) {
    clock_.set_local({2013, 1, 2, 3, 4, 5, 0});
    // Fills key 1 with a0 to a999. A thousand records are still kept whole; the next one for this
    // key sets off the trim.
    for (int i = 0; i < 1000; ++i) log_.add_tracker_log(L"a" + std::to_wstring(i), 1, 40);
    log_.add_tracker_log(L"b", 2, 7);
    ASSERT_EQ(1000u, log_.tracker_logs().at(1).size());
    log_.add_tracker_log(L"a1000", 1, 40);

    const auto& a = log_.tracker_logs().at(1);
    // The hundred oldest, a0 to a99, are gone and a1000 is added: 1000 - 100 + 1 = 901. Key 2
    // keeps its single record.
    ASSERT_EQ(901u, a.size());
    EXPECT_EQ(L"a100", a.front().text);
    EXPECT_EQ(L"a1000", a.back().text);
    EXPECT_EQ(40, a.back().code);
    const auto& b = log_.tracker_logs().at(2);
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(L"b", b[0].text);
    EXPECT_EQ(7, b[0].code);
    EXPECT_EQ("2013-01-02 03:04:05", Core_Common::time_to_text(b[0].time));
    // Tracker records stay out of the task's own log.
    EXPECT_TRUE(log_.events().empty());
}

}  // namespace

namespace {

// Every code the system raises has an English text that uses exactly the
// parameters the code is raised with; the codes nobody raises have none.
TEST(EnglishEventTexts, EachRaisedCodeHasATextWithItsParameters) {
    using namespace Core_BitTorrent;
    // Names stand in the order in which the text uses them. Codes 7, 24, 28 and 33 are left out on
    // purpose, as they must have no text; a newly raised code needs a row here.
    const std::map<int, std::vector<std::wstring>> raised = {
        {0, {L"CONTENT"}}, {1, {L"CONTENT"}}, {2, {L"CONTENT"}}, {3, {L"FILE_NAME"}}, {4, {}}, {5, {}}, {6, {}},
        {8, {}}, {9, {}}, {10, {}}, {11, {}}, {12, {L"RECOVERED_BYTE", L"DROPPED_BYTE"}}, {13, {L"FILE_NAME"}},
        {14, {}}, {15, {L"SEEDING_TIME", L"SEED_NUM", L"SHARE_RATIO"}}, {16, {L"FILE_NUM"}},
        {17, {L"FILE_NAME", L"ERROR_MSG"}}, {18, {L"FILE_NAME", L"ERROR_MSG"}}, {19, {L"FILE_NAME", L"ERROR_MSG"}},
        {20, {L"FOLDER_NAME", L"ERROR_MSG"}}, {21, {L"FOLDER_NAME", L"ERROR_MSG"}}, {22, {L"ERROR_MSG"}}, {23, {}},
        {25, {}}, {26, {}}, {27, {}}, {29, {}}, {30, {}}, {31, {L"PEER_NUM"}}, {32, {L"PEER_NUM"}},
        {34, {L"PIECE_INDEX", L"DROP_SIZE"}}, {35, {}}, {36, {L"PATH"}}, {37, {}}, {38, {L"ERROR_MSG"}}, {39, {}},
        {40, {}}};
    // Runs one past each end of the table, so -1 and 41 must give an empty text as well.
    for (int code = -1; code <= 41; ++code) {
        SCOPED_TRACE(code);
        const std::wstring text = english_event_text(code);
        const auto found = raised.find(code);
        if (found == raised.end()) {
            EXPECT_EQ(text, L"");
            continue;
        }
        EXPECT_NE(text, L"");
        std::vector<std::wstring> used;
        // Collects the name between each "${" and the next brace. For "${FILE_NAME}" at 0 the
        // brace is at 11, so 11 - 0 - 2 = 9 characters are taken from position 2.
        for (std::size_t at = text.find(L"${"); at != std::wstring::npos; at = text.find(L"${", at + 2))
            used.push_back(text.substr(at + 2, text.find(L'}', at) - at - 2));
        // The lists are compared in order and with repeats, so swapping two placeholders or using
        // one twice in an English text means changing its row too.
        EXPECT_EQ(used, found->second);
    }
}

}  // namespace
