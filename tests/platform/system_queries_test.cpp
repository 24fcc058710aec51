// Operating-system version, user language, memory, special folders and the
// toolkit's environment.
#include "platform/memory_info.h"
#include "platform/os_version.h"
#include "platform/special_folders.h"
#include "platform/toolkit_environment.h"
#include "platform/user_language.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnv {
public:
    // Only the first call for a name records its old value, so a test may change LANG several
    // times and still get the original back. A null value unsets the variable, which is not the
    // same as setting it to "".
    void set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            // The old text is copied into a string before setenv or unsetenv runs, because the
            // pointer from getenv may not stay valid after the environment changes.
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // nullopt marks a variable that did not exist, so the destructor unsets it instead of leaving
    // it empty.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(OsVersion, KernelReleaseParts) {
    struct row {
        const char* text;
        bool ok;
        unsigned major, minor, build;
    };
    for (const row r : {row{"6.1.0-18-amd64", true, 6, 1, 0}, row{"5.15.153.1-microsoft", true, 5, 15, 153},
                        row{"6.8", true, 6, 8, 0}, row{"4", true, 4, 0, 0}, row{"x.1", false, 0, 0, 0}}) {
        SCOPED_TRACE(r.text);
        // Starting from 9 shows that the parser writes all three outputs, zeros included, even
        // when it returns false.
        unsigned major = 9, minor = 9, build = 9;
        EXPECT_EQ(r.ok, platform::parse_kernel_release(r.text, major, minor, build));
        EXPECT_EQ(r.major, major);
        EXPECT_EQ(r.minor, minor);
        EXPECT_EQ(r.build, build);
    }
    platform::os_release_t release;
    ASSERT_TRUE(platform::read_os_release(release));
    EXPECT_EQ("Linux", release.system);
    EXPECT_GT(release.major, 2u);
}

TEST(UserLanguage, LocaleNamesToLanguageIds) {
    struct row {
        const char* locale;
        unsigned id;
    };
    // An id holds the language in its low ten bits and the regional variant above them: pt_BR is
    // 0x16 + (1 << 10) = 0x0416 and pt_PT is 0x16 + (2 << 10) = 0x0816. A bare "es" has variant 0,
    // giving 0x000A. Codeset and @modifier do not matter, C and POSIX count as US English, and an
    // unknown locale gives 0.
    for (const row r : {row{"zh_CN.UTF-8", 0x0804}, row{"zh_TW", 0x0404}, row{"zh_HK.Big5", 0x0C04},
                        row{"es_AR.UTF-8", 0x2C0A}, row{"es_ES@euro", 0x0C0A}, row{"es", 0x000A},
                        row{"pt_BR", 0x0416}, row{"pt_PT", 0x0816}, row{"de_DE.UTF-8", 0x0407},
                        row{"nb_NO", 0x0414}, row{"C", 0x0409}, row{"POSIX", 0x0409},
                        row{"C.UTF-8", 0x0409}, row{"xx_YY", 0}}) {
        SCOPED_TRACE(r.locale);
        EXPECT_EQ(r.id, platform::language_id_from_locale(r.locale));
    }
    // The argument is the bare language number without variant bits. A number with no entry yields
    // a null pointer, so callers must check before using the text.
    EXPECT_STREQ("kok", platform::primary_language_code(87));
    EXPECT_EQ(nullptr, platform::primary_language_code(23));
}

// Variables are added from the weakest to the strongest, LANG, LC_MESSAGES, LC_ALL, LANGUAGE, so
// each new non-empty value has to override the ones already set.
TEST(UserLanguage, FirstSetVariableDecides) {
    ScopedEnv env;
    // All four are cleared first, otherwise the locale of the machine running the test would
    // decide the result. With none set the answer is US English.
    env.set("LANGUAGE", nullptr);
    env.set("LC_ALL", nullptr);
    env.set("LC_MESSAGES", nullptr);
    env.set("LANG", nullptr);
    EXPECT_EQ(0x0409, platform::user_language_id());
    env.set("LANG", "pt_BR.UTF-8");
    EXPECT_EQ(0x0416, platform::user_language_id());
    env.set("LC_MESSAGES", "es_AR");
    EXPECT_EQ(0x2C0A, platform::user_language_id());
    env.set("LC_ALL", "");  // empty counts as unset
    EXPECT_EQ(0x2C0A, platform::user_language_id());
    // LANGUAGE may hold a colon-separated list; its first entry, zh_TW, decides here.
    env.set("LANGUAGE", "zh_TW:en");
    EXPECT_EQ(0x0404, platform::user_language_id());
}

TEST(MemoryInfo, ReadsMeminfoFigures) {
    platform::memory_info_t m;
    // The figures are in units of 1024 bytes. MemFree differs from MemAvailable, so taking the
    // wrong line as available memory would show.
    const std::string full =
        "MemTotal:       16303000 kB\nMemFree:          100000 kB\nMemAvailable:    8000000 kB\n"
        "SwapTotal:       2097148 kB\nSwapFree:        2000000 kB\n";
    platform::parse_meminfo(full.data(), full.size(), m);
    EXPECT_EQ(16303000ull * 1024, m.total_physical);
    EXPECT_EQ(8000000ull * 1024, m.available_physical);
    EXPECT_EQ(2097148ull * 1024, m.total_swap);
    EXPECT_EQ(2000000ull * 1024, m.available_swap);

    const std::string old_kernel = "MemTotal: 100 kB\nMemFree: 40 kB";  // no MemAvailable, no last newline
    // m still holds the figures of the first parse, so getting 40 * 1024 also shows that the old
    // available value was replaced by MemFree.
    platform::parse_meminfo(old_kernel.data(), old_kernel.size(), m);
    EXPECT_EQ(40ull * 1024, m.available_physical);

    // Real figures change from run to run, so only relations between them are checked. Available
    // address space is strictly below the total because the running process already occupies some.
    platform::memory_info_t live;
    ASSERT_TRUE(platform::read_memory_info(live));
    EXPECT_GT(live.total_physical, 0u);
    EXPECT_LE(live.available_physical, live.total_physical);
    EXPECT_GT(live.available_virtual, 0u);
    EXPECT_LT(live.available_virtual, live.total_virtual);
}

TEST(SpecialFolders, ConfigHomeFollowsXdgAndIsCreated) {
    qv_test::TempDir temp;
    // Declared after temp and therefore destroyed before it: the variables are restored before the
    // temporary folder object goes away.
    ScopedEnv env;
    const std::string xdg = temp.file("cfg/nested");
    env.set("XDG_CONFIG_HOME", xdg.c_str());
    EXPECT_EQ(xdg, platform::config_home());
    EXPECT_TRUE(std::filesystem::is_directory(xdg));

    // A relative value is ignored in favour of $HOME/.config.
    env.set("XDG_CONFIG_HOME", "relative/dir");
    // HOME points into the temporary folder because config_home creates what it returns, and
    // .config must not appear in the real home.
    env.set("HOME", temp.path().c_str());
    EXPECT_EQ(temp.file(".config"), platform::config_home());

    // A folder that cannot be created: a file stands in its way.
    const std::string blocked = temp.file("file");
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    env.set("XDG_CONFIG_HOME", (blocked + "/sub").c_str());
    // An empty string is the failure result, so callers have to test for it before appending a
    // file name.
    EXPECT_EQ("", platform::config_home());
}

TEST(SpecialFolders, DownloadFolderFollowsUserDirsThenDownloadsThenHome) {
    qv_test::TempDir temp;
    ScopedEnv env;
    const std::string home = temp.file("home");
    const std::string config = temp.file("cfg");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
    env.set("HOME", home.c_str());
    env.set("XDG_CONFIG_HOME", config.c_str());
    struct case_t {
        const char* what;
        std::optional<std::string> user_dirs;  // nullopt: no file
        std::string expected;                  // "~" stands for the home folder
    };
    // The \xc3\xa9 literals are split before "chargements" because c is a hex digit and would be
    // read as part of the escape. In the escapes case the file holds \" and \$x, which become a
    // plain quote and a literal $x that is not expanded.
    const case_t cases[] = {
        {"no file", std::nullopt, "~/Downloads"},
        {"$HOME expanded", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9" "chargements\"\n",
         "~/T\xc3\xa9l\xc3\xa9" "chargements"},
        {"absolute, indented, trailing slash", "# comment\n  XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", "/srv/dl"},
        {"last assignment counts", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "~/b"},
        {"escapes undone", "XDG_DOWNLOAD_DIR=\"$HOME/say \\\"hi\\\" \\$x\"\n", "~/say \"hi\" $x"},
        {"$HOME/ means none: the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "~"},
        {"relative value ignored", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "~/Downloads"},
        {"$HOMEX is no $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/d\"\n", "~/Downloads"},
        {"unclosed quote ignored", "XDG_DOWNLOAD_DIR=\"$HOME/open\n", "~/Downloads"},
        {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/c\"\n", "~/Downloads"},
        {"other folders only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "~/Downloads"},
    };
    for (const case_t& c : cases) {
        // Clears the file of the previous case, so that a nullopt case really runs without one.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(config + "/user-dirs.dirs");
        if (c.user_dirs) {
            std::FILE* f = std::fopen((config + "/user-dirs.dirs").c_str(), "w");
            ASSERT_NE(nullptr, f);
            std::fputs(c.user_dirs->c_str(), f);
            std::fclose(f);
        }
        // "~/b" becomes home + "/b" and "~" alone becomes home, while "/srv/dl" is used unchanged.
        const std::string expected = c.expected[0] == '~' ? home + c.expected.substr(1) : c.expected;
        EXPECT_EQ(expected, platform::download_folder()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/Downloads"));  // nothing is created

    // Without XDG_CONFIG_HOME the file is read from $HOME/.config.
    env.set("XDG_CONFIG_HOME", nullptr);
    std::filesystem::create_directories(home + "/.config");
    std::FILE* f = std::fopen((home + "/.config/user-dirs.dirs").c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("XDG_DOWNLOAD_DIR=\"$HOME/from-dot-config\"\n", f);
    std::fclose(f);
    EXPECT_EQ(home + "/from-dot-config", platform::download_folder());
    // This file would take precedence over the Downloads fallback checked next, so it has to go
    // first.
    std::filesystem::remove(home + "/.config/user-dirs.dirs");

    // A file named Downloads: the home folder itself.
    std::fclose(std::fopen((home + "/Downloads").c_str(), "w"));
    // A missing Downloads still gives its path, as the table showed; only something there that is
    // not a folder leads to the home folder.
    EXPECT_EQ(home, platform::download_folder());
    // The file must be removed before a directory can be created under the same name.
    std::filesystem::remove(home + "/Downloads");
    std::filesystem::create_directories(home + "/Downloads");
    EXPECT_EQ(home + "/Downloads", platform::download_folder());
}

TEST(SpecialFolders, ExecutablePathNamesThisTestProgram) {
    const std::filesystem::path exe = platform::executable_path();
    EXPECT_TRUE(exe.is_absolute());
    // Tied to the name of the test binary: renaming the build target means changing this string
    // too.
    EXPECT_EQ("platform_tests", exe.filename().string());
}

TEST(ToolkitEnvironment, FillsWhatIsUnsetAndKeepsTheUsersOwnValues) {
    ScopedEnv env;
    // Besides clearing the variables, this loop makes env save every name in the table, so values
    // set by prepare_toolkit_environment are undone at the end of the test.
    for (const platform::toolkit_setting_t& setting : platform::toolkit_settings) env.set(setting.name, nullptr);
    env.set("GDK_GL", "always");
    platform::prepare_toolkit_environment();
    for (const platform::toolkit_setting_t& setting : platform::toolkit_settings) {
        const char* value = std::getenv(setting.name);
        // Stops the test on a missing variable, since building a std::string from null is
        // undefined.
        ASSERT_NE(value, nullptr) << setting.name;
        EXPECT_EQ(std::string(value), std::string_view(setting.name) == "GDK_GL" ? "always" : setting.value);
    }
}

}  // namespace
