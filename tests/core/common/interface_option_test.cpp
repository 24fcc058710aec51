/*
 * Checks a settings store whose entries are registered with a default, a description and a persist
 * flag, and then read, changed, loaded and saved as XML. The first test works in memory on types
 * and repeated registration; the rest go through files in a temporary folder. Each test builds its
 * own Settings, so values start from the registered defaults. Saving and loading meet in the last
 * test, where one object's file fills another.
 */
#include "core/common/interface_option.h"

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using Core_Common::InterfaceOption;

// A settings class as the application writes them: keys and defaults
// registered in the constructor.
class Settings : public InterfaceOption {
public:
    // The type of the default fixes the type of the entry. SessionOnly is the one entry registered
    // with persist off, to show that load and save skip it.
    Settings() {
        register_option(L"DownloadPath", std::wstring(L"/home/u/Downloads"), L"where files go", true);
        register_option(L"DownloadSpeed", std::int64_t{0}, L"", true);
        register_option(L"ListenPort", std::int64_t{7000}, L"port", true);
        register_option(L"SessionOnly", std::wstring(L"x"), L"not saved", false);
    }
};

TEST(InterfaceOption, RegistrationAndTypedAccess) {
    Settings s;
    EXPECT_EQ(L"/home/u/Downloads", s.get_string(L"DownloadPath"));
    EXPECT_EQ(7000, s.get_int64(L"ListenPort"));

    // Wrong types and unknown names change nothing and read as empty.
    s.set_int64(L"DownloadPath", 5);
    // Text is not converted for a number entry: "80" is dropped and 7000 stays.
    s.set_string(L"ListenPort", L"80");
    s.set_string(L"Missing", L"v");
    EXPECT_EQ(L"/home/u/Downloads", s.get_string(L"DownloadPath"));
    EXPECT_EQ(7000, s.get_int64(L"ListenPort"));
    EXPECT_EQ(0, s.get_int64(L"DownloadPath"));
    EXPECT_EQ(L"", s.get_string(L"ListenPort"));
    EXPECT_EQ(L"", s.get_string(L"Missing"));
    // Still the four registered ones: setting Missing did not add an entry.
    EXPECT_EQ(4u, s.entries().size());

    // Registering again sets the value, keeps the first default and flag.
    s.set_string(L"DownloadPath", L"/data");
    s.register_option(L"DownloadPath", std::wstring(L"/other"), L"new text", false);
    EXPECT_EQ(L"/other", s.get_string(L"DownloadPath"));
    EXPECT_EQ(L"/home/u/Downloads", s.get_string_default(L"DownloadPath"));
    // Entries keep the order of registration, so index 0 is DownloadPath. It took over the new
    // description, but not the false passed for persist.
    EXPECT_EQ(L"new text", s.entries()[0].description);
    EXPECT_TRUE(s.entries()[0].persist);
    EXPECT_EQ(4u, s.entries().size());

    // Registered again with the other type: value and default disagree.
    s.register_option(L"ListenPort", std::wstring(L"9000"), L"", true);
    // The value is now text while the default is still the number 7000. Even get_string reads
    // empty here, so it is not enough that the value alone has the asked type.
    EXPECT_EQ(L"", s.get_string(L"ListenPort"));
    EXPECT_EQ(0, s.get_int64(L"ListenPort"));
    EXPECT_EQ(L"", s.get_string_default(L"ListenPort"));
}

TEST(InterfaceOption, LoadTable) {
    qv_test::TempDir temp;
    const std::string file = temp.file("settings.xml");
    struct row {
        const char* text;
        std::int64_t value;
    };
    // Number texts may have leading blanks and a trailing word, so "  42 MB" gives 42. Text
    // without a number gives 0, and "7.5" gives 0 as well, not 7.
    for (const row r : {row{"  42 MB", 42}, row{"-1", -1}, row{"abc", 0}, row{"", 0}, row{"7.5", 0}}) {
        SCOPED_TRACE(r.text);
        // The root's name does not matter to load, only the Settings element in it, and the
        // unregistered Unknown is no reason to refuse the file.
        qv_test::write_bytes(file, std::string("<?xml version=\"1.0\"?><AnyRoot><Settings>"
                                               "<DownloadSpeed>") + r.text +
                                       "</DownloadSpeed><Unknown>1</Unknown><SessionOnly>y</SessionOnly>"
                                       "<DownloadPath></DownloadPath></Settings></AnyRoot>");
        Settings s;
        ASSERT_TRUE(s.load(temp.wfile("settings.xml")));
        EXPECT_EQ(r.value, s.get_int64(L"DownloadSpeed"));
        EXPECT_EQ(L"", s.get_string(L"DownloadPath"));  // an empty text is a value
        EXPECT_EQ(7000, s.get_int64(L"ListenPort"));    // absent: kept
        EXPECT_EQ(L"x", s.get_string(L"SessionOnly"));  // not persisted: not read
    }
}

TEST(InterfaceOption, RefusedFilesChangeNothing) {
    qv_test::TempDir temp;
    qv_test::write_bytes(temp.file("no_settings.xml"), "<Root><Other><ListenPort>1</ListenPort></Other></Root>");
    // ListenPort is never closed, so this is not well-formed XML, although its value could be read
    // before the error.
    qv_test::write_bytes(temp.file("broken.xml"), "<Root><Settings><ListenPort>1</Settings>");
    for (const char* name : {"no_settings.xml", "broken.xml", "missing.xml"}) {
        SCOPED_TRACE(name);
        Settings s;
        // Differs from the default 7000 and from the 1 in the files, so both a reset and a
        // half-applied load would show.
        s.set_int64(L"ListenPort", 123);
        EXPECT_FALSE(s.load(temp.wfile(name)));
        EXPECT_EQ(123, s.get_int64(L"ListenPort"));
    }
}

TEST(InterfaceOption, SaveWithAndWithoutDefaultsAndRoundTrip) {
    qv_test::TempDir temp;
    Settings s;
    s.set_int64(L"DownloadSpeed", -5);

    // With true, only values that differ from their default are written: DownloadSpeed is -5
    // instead of 0, the others are unchanged. Its description is empty, so no attribute appears.
    ASSERT_TRUE(s.save(temp.wfile("changed.xml"), L"QuillmarVuru", true));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<QuillmarVuru>\n  <Settings>\n"
        "    <DownloadSpeed>-5</DownloadSpeed>\n  </Settings>\n</QuillmarVuru>\n",
        qv_test::read_bytes(temp.file("changed.xml")));

    s.set_string(L"DownloadPath", L"/mnt/\u00e9t\u00e9 & <more>");
    ASSERT_TRUE(s.save(temp.wfile("all.xml"), L"QuillmarVuru", false));
    const std::string all = qv_test::read_bytes(temp.file("all.xml"));
    EXPECT_NE(std::string::npos,
              all.find("<DownloadPath description=\"where files go\">/mnt/\xC3\xA9t\xC3\xA9 &amp; &lt;more&gt;</DownloadPath>"));
    EXPECT_NE(std::string::npos, all.find("<ListenPort description=\"port\">7000</ListenPort>"));
    EXPECT_EQ(std::string::npos, all.find("SessionOnly"));

    Settings back;
    // Moved off the default first, so reading 7000 afterwards proves that it came from the file.
    back.set_int64(L"ListenPort", 1);
    ASSERT_TRUE(back.load(temp.wfile("all.xml")));
    EXPECT_EQ(L"/mnt/\u00e9t\u00e9 & <more>", back.get_string(L"DownloadPath"));
    EXPECT_EQ(-5, back.get_int64(L"DownloadSpeed"));
    EXPECT_EQ(7000, back.get_int64(L"ListenPort"));

    // The folder is not created.
    EXPECT_FALSE(s.save(temp.wfile("no/such/folder/x.xml"), L"Root", false));
}

}  // namespace
