#pragma once
// Every input a fuzz target has been fed on purpose or found trouble with:
// its seeds (fuzz/seeds/<target>), the crashing inputs a run left behind
// (fuzz/crashes/<target>) and those kept with the tests
// (tests/core/common/fuzz_regressions/<name>), so that a test replays each
// of them as soon as it exists.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qv_test {

inline std::vector<std::filesystem::path> fuzz_inputs(const std::string& target, const std::string& regressions) {
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::vector<std::filesystem::path> out;
    for (const auto& dir : {root / "fuzz/seeds" / target, root / "fuzz/crashes" / target,
                            root / "tests/core/common/fuzz_regressions" / regressions}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file()) out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qv_test
