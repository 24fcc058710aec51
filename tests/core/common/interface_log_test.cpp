/*
 * Follows messages from InterfaceLog::write to a sink that stores what it receives, and checks
 * which ones are dropped on the way. The fixture turns on the process-wide debug switch,
 * initialises the module and then attaches the sink, in that order because the logger exists only
 * after initialisation. Teardown undoes this and restores the switch for other tests.
 */
#include "core/common/interface_log.h"

#include "core/common/core_globals.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Core_Common;

class line_sink : public log_sink_t {
public:
    void write_line(int, const std::string& line) override { lines.push_back(line); }
    void write_record(int, int, int, const std::string&, const std::string&, int,
                      const std::string&) override {
        ++records;
    }
    std::vector<std::string> lines;
    int records = 0;
};

class InterfaceLogModule : public ::testing::Test {
protected:
    void SetUp() override {
        saved_switch = core_debug_enabled.load();
        core_debug_enabled = true;
        module.do_initialize();
        InterfaceLog::logger()->add_sink(&sink);
    }
    void TearDown() override {
        // Ends the logger while the sink it points to is still alive, since members are destroyed
        // only after TearDown.
        module.do_uninitialize();
        core_debug_enabled = saved_switch;
    }
    // Declared before module, so it is built first and destroyed last. The expected line can hold
    // a fixed time because of it.
    qv_test::FakeClock clock;
    InterfaceLog module;
    line_sink sink;
    bool saved_switch = false;
};

TEST_F(InterfaceLogModule, AcceptedMessageBecomesOneLine) {
    InterfaceLog::write("Task started", log_bt_task, log_level_debug);
    // One write reaches the sink twice, as this finished line with its \r\n and as one record.
    EXPECT_EQ(sink.lines, std::vector<std::string>{"114:25:30.000000[BT_TASK]     Task started\r\n"});
    EXPECT_EQ(sink.records, 1);
}

TEST_F(InterfaceLogModule, FilteredMessagesReachNoSink) {
    core_debug_enabled = false;
    InterfaceLog::write("switch off", log_core, log_level_error);
    // Back on, so the next three are refused for their own values: categories 35 and -1, and level
    // 4.
    core_debug_enabled = true;
    InterfaceLog::write("bad category", 35, log_level_normal);
    InterfaceLog::write("bad category", -1, log_level_normal);
    InterfaceLog::write("bad level", log_core, 4);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(sink.records, 0);
}

TEST_F(InterfaceLogModule, NoLoggerOutsideInitialiseAndUninitialise) {
    module.do_start();  // start and stop do nothing to the logger
    module.do_prepare_stop();
    module.do_stop();
    ASSERT_NE(InterfaceLog::logger(), nullptr);
    module.do_uninitialize();
    EXPECT_EQ(InterfaceLog::logger(), nullptr);
    // Must be harmless while logger() is null: the message is dropped.
    InterfaceLog::write("after uninitialise", log_core, log_level_normal);
    EXPECT_TRUE(sink.lines.empty());

    // A new initialisation starts without sinks; the old sink is not called.
    module.do_initialize();
    ASSERT_NE(InterfaceLog::logger(), nullptr);
    EXPECT_EQ(InterfaceLog::logger()->sink_count(), 0u);
    InterfaceLog::write("no sink", log_core, log_level_normal);
    EXPECT_TRUE(sink.lines.empty());
}

}  // namespace
