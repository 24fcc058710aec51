// One holder of a name at a time, across processes.
#include "platform/named_mutex.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Points XDG_RUNTIME_DIR at a fresh folder for each test, so lock files cannot collide with those
// of a running program, and puts the old value back afterwards.
class NamedMutexTest : public testing::Test {
protected:
    NamedMutexTest() {
        // Copied into a string because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
        setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    }
    ~NamedMutexTest() override {
        if (old_) setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
    }
    qv_test::TempDir temp;
    // Empty when the variable was not set at all, in which case the destructor unsets it instead
    // of leaving an empty value.
    std::optional<std::string> old_;
};

TEST_F(NamedMutexTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    EXPECT_EQ(platform::NamedMutex::lock_path("QmVuru_AB"), temp.file("QmVuru_AB.lock"));
    {
        platform::NamedMutex first("QmVuru_AB");
        EXPECT_FALSE(first.already_held());
        // Refused even within the same process, so the lock belongs to the object and not to the
        // process.
        platform::NamedMutex second("QmVuru_AB");
        EXPECT_TRUE(second.already_held());
        platform::NamedMutex other("QmVuru_CD");
        EXPECT_FALSE(other.already_held());

        // Another process sees the name held as well.
        const pid_t child = fork();
        // _exit keeps the child from running the parent's test teardown and exit handlers; status
        // 0 stands for "already held".
        if (child == 0) _exit(platform::NamedMutex("QmVuru_AB").already_held() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(platform::NamedMutex("QmVuru_AB").already_held());
}

TEST_F(NamedMutexTest, ALockFileThatCannotBeMadeIsNoOtherHolder) {
    // A name with a folder in it is never used as a path.
    EXPECT_FALSE(platform::NamedMutex("../escape").already_held());
    // The parent folder does not exist, so the lock file cannot be created, and that must not read
    // as another holder.
    setenv("XDG_RUNTIME_DIR", temp.file("missing/folder").c_str(), 1);
    EXPECT_FALSE(platform::NamedMutex("QmVuru_AB").already_held());
}

}  // namespace
