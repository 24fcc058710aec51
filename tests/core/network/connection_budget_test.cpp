// Connection limits sized from the open-file limit: connections stay within
// the limit less a reserve for files, incoming ones within half of the
// established share.
#include "core/network/connection_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct budget_case_t {
    std::uint64_t open_files;
    std::uint32_t connected, incoming, half_open;
};

class ConnectionBudget : public testing::TestWithParam<budget_case_t> {};

TEST_P(ConnectionBudget, KeepsTheReserveAndHalvesTheIncomingShare) {
    const budget_case_t c = GetParam();
    const Core_Wire::wire_connection_limit_t limits = Core_Wire::connection_limits_for(c.open_files);
    EXPECT_EQ(limits.max_connected, c.connected);
    EXPECT_EQ(limits.max_incoming, c.incoming);
    EXPECT_EQ(limits.max_half_open, c.half_open);
    EXPECT_TRUE(limits.exception_addresses.empty());
    EXPECT_EQ(limits.connect_gate_ms, 0u);
    if (c.open_files != 0) {
        // Sockets never take what files need.
        EXPECT_LE(std::uint64_t{limits.max_connected} + limits.max_half_open,
                  c.open_files >= 2 * Core_Wire::descriptor_reserve ? c.open_files - Core_Wire::descriptor_reserve
                                                                    : c.open_files / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ConnectionBudget,
    testing::Values(budget_case_t{0, 0, 0, 0},              // unknown: no limits
                    budget_case_t{1024, 500, 250, 96},      // a desktop session
                    budget_case_t{512, 224, 112, 32},       // just twice the reserve
                    budget_case_t{256, 112, 56, 16},        // half for files
                    budget_case_t{1048576, 500, 250, 100},  // a raised limit: the fixed bounds
                    budget_case_t{4, 1, 1, 1}));

}  // namespace
