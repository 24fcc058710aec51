#pragma once
// A fresh directory under $TMPDIR (default /tmp), or under the given folder,
// removed with everything in it when the object goes away.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv_test {

class TempDir {
public:
    TempDir() : TempDir(std::string()) {}
    explicit TempDir(const std::string& folder) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = !folder.empty() ? folder : (tmp && *tmp ? tmp : "/tmp");
        std::string pattern = base + "/qv-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Restore write permission so read-only leftovers can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::wstring wfile(const std::string& name) const {
        const std::string f = file(name);
        return std::wstring(f.begin(), f.end());  // test names are ASCII
    }

private:
    std::string path_;
};

}  // namespace qv_test
