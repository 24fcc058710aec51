#pragma once
// Points the program's application-data folder ($XDG_CONFIG_HOME), or any
// other environment variable, at a value of the test while it lives, so that
// no test reads or writes the user's own settings and folders.
#include <cstdlib>
#include <optional>
#include <string>

namespace qv_test {

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class ScopedConfigHome : public ScopedEnvironment {
public:
    explicit ScopedConfigHome(const std::string& folder) : ScopedEnvironment("XDG_CONFIG_HOME", folder) {}
};

}  // namespace qv_test
