#pragma once
// Running real programs in tests; the whole-file reads and writes that go
// with them come from file_contents.h.
#include "tests/support/file_contents.h"

#include <cstdio>
#include <string>

namespace qv_test {

struct command_result_t {
    int status = -1;     // as pclose reports it; 0 for a clean exit
    std::string output;  // standard output
};

inline command_result_t run_command(const std::string& command) {
    command_result_t result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
    result.status = ::pclose(pipe);
    return result;
}

// Single-quoted for the shell.
inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace qv_test
