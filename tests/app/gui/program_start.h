#pragma once
// What the in-process start-up tests give the program's own application
// object: a download package in place of the program's resource, and a
// runtime folder of their own for the download's name lock.
#include "platform/resources.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace qv_test {

// Gives this test program a download package (resource "ZIP" 144) while it
// lives; every other resource is read from the program file as usual.
class PackageResource : public platform::ResourceProvider {
public:
    explicit PackageResource(std::optional<std::string> zip) : zip_(std::move(zip)) {
        platform::set_resource_provider(this);
    }
    ~PackageResource() override { platform::set_resource_provider(nullptr); }
    bool find_resource(const std::string& module, const std::string& type, const std::string& id,
                       std::string& out) override {
        if (type != "ZIP" || id != "144") return elf_.find_resource(module, type, id, out);
        if (!zip_) return false;
        out = *zip_;
        return true;
    }

private:
    std::optional<std::string> zip_;
    platform::ElfResourceProvider elf_;
};

// The download's name lock lives in the test's own runtime folder, not where
// another program of this user may hold it.
class OwnRuntimeDir {
public:
    OwnRuntimeDir() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    ~OwnRuntimeDir() {
        if (had_) setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
    }

private:
    TempDir dir_;
    bool had_ = false;
    std::string saved_;
};

inline std::string defines_xml(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<defines>" + children + "</defines>";
}

}  // namespace qv_test
