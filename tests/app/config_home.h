#pragma once
// Points the program's application-data folder ($XDG_CONFIG_HOME) at a
// folder of the test while it lives, so that no test reads or writes the
// user's own settings.
#include <cstdlib>
#include <optional>
#include <string>

namespace qv_test {

class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const std::string& folder) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (old_) setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace qv_test
