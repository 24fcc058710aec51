#include "core/common/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Core_Common;

TEST(IpAddress, ConversionsKeepNetworkOrder) {
    const std::uint32_t ip = ip_from_string("1.2.3.4");
    EXPECT_EQ(ip, ip_from_octets(1, 2, 3, 4));
    // The explicit length builds the expected string from exactly four bytes, first octet first.
    EXPECT_EQ(ip_to_bytes(ip), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(ip_to_string(ip), "1.2.3.4");
    EXPECT_EQ(ip_to_string(ip_from_octets(255, 0, 10, 254)), "255.0.10.254");
    EXPECT_EQ(ip_to_bytes(0), std::string(4, '\0'));
}

TEST(IpAddress, ParserAcceptsWhatTheSystemParserAccepts) {
    struct row_t {
        const char* text;
        std::uint32_t expected;
    };
    // Besides plain dotted text, short and hexadecimal forms are taken: in "127.1" the last part
    // fills the three remaining octets, and 0x7f is 127.
    const row_t rows[] = {
        {"abc", 0},
        {"", 0},
        {"1.2.3.256", 0},
        {"255.255.255.255", 0},  // cannot be told from an error
        {"127.1", ip_from_octets(127, 0, 0, 1)},
        {"0x7f.0.0.2", ip_from_octets(127, 0, 0, 2)},
        {"10.0.0.8", ip_from_octets(10, 0, 0, 8)},
    };
    for (const row_t& row : rows) EXPECT_EQ(ip_from_string(row.text), row.expected) << row.text;
}

TEST(IpAddress, PrivateAndSpecialRanges) {
    struct row_t {
        const char* text;
        bool special;
    };
    const row_t rows[] = {
        {"0.0.0.0", true},          {"0.255.1.1", true},        {"10.0.0.8", true},
        {"10.255.255.255", true},   {"11.0.0.1", false},        {"100.63.255.255", false},
        {"100.64.0.1", true},       {"100.127.255.255", true},  {"100.128.0.0", false},
        {"127.0.0.1", true},        {"126.255.255.255", false}, {"169.254.3.4", true},
        {"169.253.0.1", false},     {"169.255.0.1", false},     {"172.15.255.255", false},
        {"172.16.0.0", true},       {"172.20.0.1", true},       {"172.31.255.255", true},
        {"172.32.0.0", false},      {"172.217.16.14", false},   {"192.167.255.255", false},
        {"192.168.1.5", true},      {"192.169.0.1", false},     {"192.0.43.10", false},
        {"8.8.8.8", false},         {"223.5.5.5", false},
    };
    for (const row_t& row : rows) {
        const std::uint32_t ip = ip_from_string(row.text);
        ASSERT_TRUE(ip != 0 || std::string(row.text) == "0.0.0.0") << row.text;
        EXPECT_EQ(is_private_or_special_ip(ip), row.special) << row.text;
    }
}

}  // namespace
