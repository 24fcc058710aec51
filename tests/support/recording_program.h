#pragma once
// A stand-in program for tests: a shell script that writes each of its
// arguments on its own line to a file (renamed into place, so a reader never
// sees half of it) and exits with a given code.
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace qv_test {

inline std::string make_recording_program(const std::string& script_path, const std::string& out,
                                          int exit_code = 0) {
    std::ofstream script(script_path);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << ".tmp'\n"
           << "mv '" << out << ".tmp' '" << out << "'\nexit " << exit_code << "\n";
    script.close();
    ::chmod(script_path.c_str(), 0755);
    return script_path;
}

}  // namespace qv_test
