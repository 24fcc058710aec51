// The application's and the download's settings files on disk, under an
// application-data folder of the test's own.
#include "app/ctrl_settings.h"
#include "app/ctrl_task_setting.h"
#include "app/settings_folders.h"
#include "core/common/interface_timer.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/path.h"
#include "core/common/system_info.h"
#include "core/common/xml_node.h"
#include "tests/app/config_home.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both hashes are 40 upper-case hexadecimal digits, the form used in the names of the download
// files.
const std::wstring hash_a = L"0123456789ABCDEF0123456789ABCDEF01234567";
const std::wstring hash_b = L"89ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Widens byte by byte without decoding, so it is right for ASCII text alone.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The "Settings" elements of a file as name -> text, after checking the
// root; fails the test when the layout is wrong.
std::map<std::wstring, std::wstring> settings_elements(const std::string& file) {
    Core_Common::xml_node_t root;
    EXPECT_TRUE(root.load_file(wide(file))) << file;
    EXPECT_EQ(root.name, L"QuillmarVuru");
    // Settings must be the root's single child, so a stray sibling element fails the check.
    EXPECT_EQ(root.children.size(), 1u);
    std::map<std::wstring, std::wstring> out;
    const Core_Common::xml_node_t* settings = root.find_child_const(L"Settings");
    EXPECT_NE(settings, nullptr) << file;
    // The function returns a value, so a fatal ASSERT cannot be used here; returning early avoids
    // following the null pointer below.
    if (!settings) return out;
    for (const Core_Common::xml_node_t* child : settings->children) {
        EXPECT_TRUE(child->children.empty());
        std::wstring description = L"unset";
        // The attribute may be absent, but when it is there it must be empty.
        if (child->get_attribute(L"description", description)) {
            EXPECT_EQ(description, L"");
        }
        // emplace reports false for a name already in the map, which catches a duplicate that the
        // returned map would otherwise hide.
        EXPECT_TRUE(out.emplace(child->name, child->text()).second) << "repeated element";
    }
    return out;
}

// A file tree below the test's application-data folder, as relative paths.
std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration has no fixed order, so sorting makes the list comparable. Folders are
    // listed as entries of their own, next to the files in them.
    std::sort(out.begin(), out.end());
    return out;
}

// dir has to stay the first member: the initialisers below take their paths from it, and members
// are built in declaration order and destroyed in reverse, so the folder outlives them.
struct SettingsFilesTest : testing::Test {
    qv_test::TempDir dir;
    qv_test::ScopedConfigHome home{dir.file("config")};
    // No user-dirs.dirs in the configuration folder: downloads go to
    // ~/Downloads.
    qv_test::ScopedEnvironment user_home{"HOME", dir.file("home")};
    std::string settings_dir = dir.file("config/QuillmarVuru");
    std::string downloads_dir = dir.file("config/QuillmarVuru/downloads");
    const std::wstring default_save = dir.wfile("home/Downloads");
};

TEST_F(SettingsFilesTest, AppSettingsStartFromTheDefaultsAndWriteOnlyChangedValues) {
    CtrlSettings settings;
    EXPECT_EQ(settings.path(), wide(settings_dir + "/settings.xml"));
    EXPECT_EQ(settings.get_int64(CtrlSettings::key_connection_type), 0);
    EXPECT_EQ(settings.get_int64(CtrlSettings::key_download_speed), 0);
    EXPECT_EQ(settings.get_string(CtrlSettings::key_default_download_path), default_save);
    EXPECT_EQ(settings.get_int64(CtrlSettings::key_encryption), 1);
    EXPECT_FALSE(fs::exists(settings_dir));  // nothing is written before a save

    // All defaults: the folder is made and the file holds an empty list.
    ASSERT_TRUE(settings.save());
    EXPECT_TRUE(settings_elements(settings_dir + "/settings.xml").empty());

    // Three options move away from their defaults while the download speed stays at 0, so the file
    // must hold three elements and no DownloadSpeed.
    settings.set_int64(CtrlSettings::key_connection_type, 1);
    settings.set_string(CtrlSettings::key_default_download_path, L"/data/d\u00f6wnloads");
    settings.set_int64(CtrlSettings::key_encryption, 3);
    ASSERT_TRUE(settings.save());
    const std::map<std::wstring, std::wstring> expected = {
        {L"ConnectionType", L"1"}, {L"DefaultDownloadPath", L"/data/d\u00f6wnloads"}, {L"Encryption", L"3"}};
    EXPECT_EQ(settings_elements(settings_dir + "/settings.xml"), expected);

    // The next run reads them back; a value put back to its default leaves
    // the file again.
    CtrlSettings next;
    ASSERT_TRUE(next.load());
    EXPECT_EQ(next.get_int64(CtrlSettings::key_connection_type), 1);
    EXPECT_EQ(next.get_int64(CtrlSettings::key_download_speed), 0);
    EXPECT_EQ(next.get_string(CtrlSettings::key_default_download_path), L"/data/d\u00f6wnloads");
    EXPECT_EQ(next.get_int64(CtrlSettings::key_encryption), 3);
    // Connection type and encryption return to their defaults of 0 and 1 and so drop out of the
    // file. The speed of 100 * 1024 enters it as 102400, and the path read by load() is written
    // again.
    next.set_int64(CtrlSettings::key_connection_type, 0);
    next.set_int64(CtrlSettings::key_encryption, 1);
    next.set_int64(CtrlSettings::key_download_speed, 100 * 1024);
    ASSERT_TRUE(next.save());
    const std::map<std::wstring, std::wstring> expected_next = {
        {L"DownloadSpeed", L"102400"}, {L"DefaultDownloadPath", L"/data/d\u00f6wnloads"}};
    EXPECT_EQ(settings_elements(settings_dir + "/settings.xml"), expected_next);
    // The listing also shows that saving leaves no temporary file behind and does not create the
    // downloads folder.
    EXPECT_EQ(files_below(dir.file("config")), (std::vector<std::string>{"QuillmarVuru", "QuillmarVuru/settings.xml"}));
}

TEST_F(SettingsFilesTest, AFileThatCannotBeReadLeavesTheCurrentValues) {
    // One starting file and what must hold after load(): its result, and the values of three
    // options whether or not it succeeded.
    struct case_t {
        const char* what;
        std::string contents;  // empty: no file at all
        bool loads;
        std::int64_t connection_type, download_speed;
        std::wstring path;  // empty: the default
    };
    const std::string head = "<?xml version=\"1.0\"?>";
    // In the malformed row the speed of 5 must not be applied, since the document as a whole does
    // not parse. The last two rows show what is tolerated: an unknown element is skipped, and the
    // root may have another name as long as it contains Settings.
    const std::vector<case_t> cases = {
        {"missing", "", false, 0, 0, L""},
        {"malformed", head + "<QuillmarVuru><Settings><DownloadSpeed>5</Settings>", false, 0, 0, L""},
        {"not XML", "\x01\x02 binary junk", false, 0, 0, L""},
        {"no Settings", head + "<QuillmarVuru><Other><DownloadSpeed>5</DownloadSpeed></Other></QuillmarVuru>",
         false, 0, 0, L""},
        {"partial", head + "<QuillmarVuru><Settings><DownloadSpeed description=\"\">2048</DownloadSpeed>"
                    "<Unknown>x</Unknown></Settings></QuillmarVuru>",
         true, 0, 2048, L""},
        {"another root", head + "<Other><Settings><ConnectionType>1</ConnectionType>"
                         "<DefaultDownloadPath>/srv/x</DefaultDownloadPath></Settings></Other>",
         true, 1, 0, L"/srv/x"},
    };
    for (const case_t& c : cases) {
        // Clears what the previous case wrote; otherwise the "missing" state would depend on the
        // order of the rows.
        fs::remove_all(settings_dir);
        if (!c.contents.empty()) {
            fs::create_directories(settings_dir);
            qv_test::write_bytes(settings_dir + "/settings.xml", c.contents);
        }
        CtrlSettings settings;
        EXPECT_EQ(settings.load(), c.loads) << c.what;
        EXPECT_EQ(settings.get_int64(CtrlSettings::key_connection_type), c.connection_type) << c.what;
        EXPECT_EQ(settings.get_int64(CtrlSettings::key_download_speed), c.download_speed) << c.what;
        EXPECT_EQ(settings.get_string(CtrlSettings::key_default_download_path), c.path.empty() ? default_save : c.path)
            << c.what;
    }

    // A folder in place of the file reads as unreadable; options the file
    // does not name keep values set before the load.
    fs::remove_all(settings_dir);
    // This creates a directory that is itself called settings.xml.
    fs::create_directories(settings_dir + "/settings.xml");
    CtrlSettings settings;
    // A value other than the default, so that keeping it can be told from a reset to 0.
    settings.set_int64(CtrlSettings::key_connection_type, 1);
    EXPECT_FALSE(settings.load());
    EXPECT_EQ(settings.get_int64(CtrlSettings::key_connection_type), 1);
}

TEST_F(SettingsFilesTest, EachDownloadKeepsItsOwnFileNamedByItsUpperCaseInfoHash) {
    CtrlTaskSetting first;
    EXPECT_EQ(first.path(), L"");  // no download yet
    // Without an info hash there is no path, so save and load both report failure, while the
    // options still answer with their defaults.
    EXPECT_FALSE(first.save());
    EXPECT_FALSE(first.load());
    EXPECT_EQ(first.get_int64(CtrlTaskSetting::key_listen_port), 0);
    EXPECT_EQ(first.get_string(CtrlTaskSetting::key_download_path), default_save);

    // Lower-case digits name the same, upper-case file.
    std::wstring lower_a = hash_a;
    // Digits pass through unchanged and A to F become a to f, so the path below matches hash_a
    // only if set_info_hash restores upper case.
    for (wchar_t& c : lower_a) c = static_cast<wchar_t>(std::towlower(c));
    first.set_info_hash(lower_a);
    EXPECT_EQ(first.path(), wide(downloads_dir) + L"/" + hash_a + L".xml");
    first.set_int64(CtrlTaskSetting::key_listen_port, 12345);
    first.set_string(CtrlTaskSetting::key_download_path, L"/media/first");
    ASSERT_TRUE(first.save());  // makes QuillmarVuru and downloads

    CtrlTaskSetting second;
    second.set_info_hash(hash_b);
    // The hash is valid and gives a path, but no file exists there yet, so load reports false. The
    // object remains usable and is saved below.
    EXPECT_FALSE(second.load());
    second.set_int64(CtrlTaskSetting::key_listen_port, 23456);
    ASSERT_TRUE(second.save());

    // Neither download overwrote the other, and saving them created no settings.xml for the
    // application.
    EXPECT_EQ(files_below(settings_dir),
              (std::vector<std::string>{"downloads", "downloads/0123456789ABCDEF0123456789ABCDEF01234567.xml",
                                        "downloads/89ABCDEF0123456789ABCDEF0123456789ABCDEF.xml"}));
    const std::map<std::wstring, std::wstring> expected_a = {{L"ListenPort", L"12345"},
                                                             {L"DownloadPath", L"/media/first"}};
    EXPECT_EQ(settings_elements(downloads_dir + "/0123456789ABCDEF0123456789ABCDEF01234567.xml"), expected_a);

    struct case_t {
        std::wstring hash;
        std::int64_t port;
        std::wstring path;
    };
    // New objects read both files back. The second download never set a path, so its file does not
    // name one and the default applies.
    for (const case_t& c : {case_t{hash_a, 12345, L"/media/first"}, case_t{hash_b, 23456, default_save}}) {
        CtrlTaskSetting again;
        again.set_info_hash(c.hash);
        EXPECT_TRUE(again.load());
        EXPECT_EQ(again.get_int64(CtrlTaskSetting::key_listen_port), c.port);
        EXPECT_EQ(again.get_string(CtrlTaskSetting::key_download_path), c.path);
    }
}

TEST_F(SettingsFilesTest, OnlyAnInfoHashNamesADownloadFile) {
    // The first three rows have the wrong length: 0, 39 and 41 characters. The others are 40
    // characters long and fail on their content, so a length check alone would let them through.
    // The last row ends in two Arabic-Indic digits, which are digits in Unicode but not
    // hexadecimal ones.
    const std::vector<std::wstring> refused = {
        L"",
        hash_a.substr(0, 39),
        hash_a + L"0",
        L"../../../../../../../../../../../tmp/evil",  // 40 characters
        L"0123456789ABCDEF0123456789ABCDEF0123456G",
        L"0123456789ABCDEF0123456789ABCDEF012345/7",
        L"0123456789ABCDEF0123456789ABCDEF012345\u0660\u0661",  // other digits
    };
    for (const std::wstring& text : refused) {
        CtrlTaskSetting settings;
        // A valid hash comes first so that there is a path to lose. An empty path afterwards then
        // proves that the refused text cleared it.
        settings.set_info_hash(hash_a);
        settings.set_info_hash(text);  // a refused text also forgets the old file
        EXPECT_EQ(settings.path(), L"") << Core_Common::path_to_system(text);
        settings.set_int64(CtrlTaskSetting::key_listen_port, 7000);
        EXPECT_FALSE(settings.save());
    }
    // The refused saves must not create the folder as a side effect either.
    EXPECT_FALSE(fs::exists(settings_dir));
    // The suffix follows the hash directly, which places other files of a download beside its
    // settings file.
    EXPECT_EQ(download_file_path(hash_a, L"_detail.xml").text(), wide(downloads_dir) + L"/" + hash_a + L"_detail.xml");
}

TEST_F(SettingsFilesTest, AFailedSaveReportsFalseAndKeepsTheOldFile) {
    // The settings folder is a plain file: no folder can be made.
    fs::create_directories(dir.file("config"));
    // A plain file now occupies the name of the settings folder, so creating that folder fails for
    // both kinds of settings.
    qv_test::write_bytes(settings_dir, "in the way");
    CtrlSettings settings;
    settings.set_int64(CtrlSettings::key_download_speed, 1);
    EXPECT_FALSE(settings.save());
    CtrlTaskSetting task;
    task.set_info_hash(hash_a);
    task.set_int64(CtrlTaskSetting::key_listen_port, 9000);
    EXPECT_FALSE(task.save());
    EXPECT_EQ(qv_test::read_bytes(settings_dir), "in the way");

    // The file cannot be written whole: the old one stays as it was.
    fs::remove(settings_dir);
    // The same object saves once the obstacle is gone, so a failed save does not spoil it. This
    // file holds the speed of 1 and is the old version that the next failure must preserve.
    ASSERT_TRUE(settings.save());
    const std::string before = qv_test::read_bytes(settings_dir + "/settings.xml");
    // The path alone takes 4096 characters, so the new file cannot fit within the 1024 bytes
    // allowed below.
    settings.set_string(CtrlSettings::key_default_download_path, std::wstring(4096, L'x'));
    {
        // The block confines the limit to this one save, so it is over before the files are
        // compared.
        qv_test::FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(settings.save());
    }
    EXPECT_EQ(qv_test::read_bytes(settings_dir + "/settings.xml"), before);
    EXPECT_EQ(files_below(settings_dir), std::vector<std::string>{"settings.xml"});  // no temporary left
    EXPECT_EQ(settings.get_int64(CtrlSettings::key_download_speed), 1);  // still in use
}

TEST_F(SettingsFilesTest, WithoutAnApplicationDataFolderNothingIsReadOrWritten) {
    // XDG_CONFIG_HOME under a plain file cannot be made.
    qv_test::write_bytes(dir.file("plain"), "");
    // Takes the place of the fixture's configuration folder until the end of this test.
    qv_test::ScopedConfigHome broken(dir.file("plain/config"));
    EXPECT_TRUE(settings_folder().text().empty());
    CtrlSettings settings;
    EXPECT_EQ(settings.path(), L"");
    EXPECT_FALSE(settings.load());
    EXPECT_FALSE(settings.save());
    CtrlTaskSetting task;
    // Even a valid hash gives no path when there is no folder to put the file in.
    task.set_info_hash(hash_a);
    EXPECT_EQ(task.path(), L"");
    EXPECT_FALSE(task.save());
    // Joining an empty folder with the name would give a relative path, which would end up here.
    EXPECT_FALSE(fs::exists("QuillmarVuru"));  // nothing in the working folder
}

TEST_F(SettingsFilesTest, SavesLeaveTheWindowsThreadAndTheExitWaitsOnceForTheLastOfEach) {
    // The test thread owns the main timer queue, as the window's thread does.
    Core_Common::InterfaceTimer timers;
    timers.do_initialize();
    // A baseline for the counter of blocking calls made on the owner thread; the checks below
    // compare against it.
    const std::uint64_t calls = Core_Common::owner_blocking_calls();

    CtrlSettings settings;
    settings.set_int64(CtrlSettings::key_download_speed, 1024);
    // A non-zero number means that a save was queued. The object is changed and queued again right
    // after, and the later state, with the speed of 2048, is the one the file must end up with.
    EXPECT_TRUE(settings.save_later().number != 0);
    settings.set_string(CtrlSettings::key_default_download_path, L"/data/d\u00f6wnloads");
    settings.set_int64(CtrlSettings::key_download_speed, 2048);
    settings.save_later();
    {
        // Gone before its file is written, as the window's download
        // settings are at its close.
        CtrlTaskSetting task;
        // Both saves are queued before the block ends and destroys the object, so the pending
        // write must not depend on it.
        task.set_info_hash(hash_a);
        task.set_int64(CtrlTaskSetting::key_listen_port, 12345);
        task.save_later();
        task.set_string(CtrlTaskSetting::key_download_path, L"/media/last");
        task.save_later();
    }
    CtrlTaskSetting no_file;
    // With no info hash there is no file to write, so nothing is queued and the number is 0.
    EXPECT_EQ(no_file.save_later().number, 0u);
    const char* last = Core_Common::last_owner_blocking_call();
    // Queuing the saves must not have blocked this thread. The name of the last call can be null,
    // and streaming a null char pointer is undefined, hence the fallback to an empty string.
    EXPECT_EQ(Core_Common::owner_blocking_calls(), calls) << (last ? last : "");

    // Blocks until the queued saves are done, which counts as a single blocking call although two
    // files are involved. It has to precede do_uninitialize and the reading of the files.
    SettingsFile::finish_saves();
    EXPECT_EQ(Core_Common::owner_blocking_calls(), calls + 1);
    timers.do_uninitialize();

    // The bytes are those the options' own save writes, of the last state.
    settings.Core_Common::InterfaceOption::save(dir.wfile("expected.xml"), L"QuillmarVuru", true);
    // expected.xml was written by the base class's save, called by its qualified name with a path
    // of its own, so the comparison covers the exact bytes and not just the parsed values.
    EXPECT_EQ(qv_test::read_bytes(settings_dir + "/settings.xml"), qv_test::read_bytes(dir.file("expected.xml")));
    const std::map<std::wstring, std::wstring> expected = {{L"DownloadSpeed", L"2048"},
                                                           {L"DefaultDownloadPath", L"/data/d\u00f6wnloads"}};
    EXPECT_EQ(settings_elements(settings_dir + "/settings.xml"), expected);
    // The port set before the first queued save is still present, because each save writes the
    // whole state and not just the latest change.
    const std::map<std::wstring, std::wstring> expected_task = {{L"ListenPort", L"12345"},
                                                                {L"DownloadPath", L"/media/last"}};
    EXPECT_EQ(settings_elements(downloads_dir + "/0123456789ABCDEF0123456789ABCDEF01234567.xml"), expected_task);
    EXPECT_EQ(files_below(settings_dir), (std::vector<std::string>{"downloads",
                                                                   "downloads/0123456789ABCDEF0123456789ABCDEF01234567.xml",
                                                                   "settings.xml"}));
}

TEST_F(SettingsFilesTest, CreatingAControllerReplacesTheEarlierOne) {
    CtrlSettings* first = CtrlSettings::create();
    EXPECT_EQ(CtrlSettings::instance(), first);
    first->set_int64(CtrlSettings::key_connection_type, 1);
    // After this call the pointer in first must not be used again. The connection type of 1 was
    // set on the earlier object, so reading 0 shows that the new one starts from the defaults.
    CtrlSettings* second = CtrlSettings::create();
    EXPECT_EQ(CtrlSettings::instance(), second);
    EXPECT_EQ(second->get_int64(CtrlSettings::key_connection_type), 0);
    CtrlSettings::destroy();
    EXPECT_EQ(CtrlSettings::instance(), nullptr);
    CtrlSettings::destroy();  // none left: nothing happens

    CtrlTaskSetting* task = CtrlTaskSetting::create();
    EXPECT_EQ(CtrlTaskSetting::instance(), task);
    // Creates a second controller without destroying the first; one destroy afterwards is still
    // enough to leave no instance.
    EXPECT_NE(CtrlTaskSetting::create(), nullptr);
    CtrlTaskSetting::destroy();
    EXPECT_EQ(CtrlTaskSetting::instance(), nullptr);
}

}  // namespace
