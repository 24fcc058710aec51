/*
 * Checks how a block of header text is split into name and value pairs that keep their order.
 */
#include "GUI_wxCommon_include/web_view_native.h"

#include <gtest/gtest.h>

namespace {

using header_list = std::vector<std::pair<std::string, std::string>>;

TEST(ParseHeaderLines, ReadsNameValueLinesAndDropsTheRest) {
    // Only the first colon splits a line, so the Referer address keeps its own colons. An empty
    // value is kept, but an empty name drops the line.
    const std::pair<const char*, header_list> cases[] = {
        {"", {}},
        {"X-One: 1", {{"X-One", "1"}}},
        {"X-One: 1\r\nX-Two:  two words \r\n", {{"X-One", "1"}, {"X-Two", "two words"}}},
        {"X-One:1\nReferer: http://127.0.0.1:8080/a", {{"X-One", "1"}, {"Referer", "http://127.0.0.1:8080/a"}}},
        {"no colon here\r\n: no name\r\nX-Empty:\r\n\r\n", {{"X-Empty", ""}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(expected, web_view_native::parse_header_lines(text)) << text;
}

}  // namespace
