// The program's own web links: the table, the placeholders and opening them
// in the desktop's browser.
#include "app/language_table.h"
#include "app/web_links.h"
#include "core/network/interface_socket.h"
#include "platform/desktop_shell.h"
#include "tests/support/file_contents.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The tests check the program's link table, the filling of placeholders and the hand-over to the
// desktop's opener. Host, title, listening port, language and opener are program-wide settings
// that get_web_link and open_web_link read for themselves, so the constructor gives each test the
// same known values and the destructor resets them, keeping one test's changes out of the next.
class WebLinks : public testing::Test {
protected:
    WebLinks() {
        set_web_link_host(L"127.0.0.1:8080");
        set_title_placeholder(L"Sample");
        Core_Socket::set_configured_listen_port(0);
        get_language_table().set_language(LanguageTable::lang_en_us);
    }
    ~WebLinks() override {
        set_web_link_host(L"");
        set_title_placeholder(L"");
        Core_Socket::set_configured_listen_port(0);
        get_language_table().set_language(LanguageTable::lang_none);
        platform::set_desktop_programs("", "");
    }
};

TEST_F(WebLinks, EveryRowFillsItsPlaceholders) {
    // The four status links share this start and differ only in the word after "status=". Port 0
    // follows from the constructor. The last two rows, one past the table and -1, must give an
    // empty link.
    const std::wstring status = L"http://127.0.0.1:8080/client/durezadiziri-status/?v=1.9&l=en_us&item=ip&status=";
    const struct {
        int index;
        std::wstring link;
    } cases[] = {
        {web_link_faq, L"http://127.0.0.1:8080/client/durezadiziri-faq/?l=en_us"},
        {web_link_top_picture, L"http://127.0.0.1:8080/?refer=quillmarlite&name=Sample"},
        {web_link_left_picture, L"http://127.0.0.1:8080/client/durezadiziri/"},
        {web_link_full_version, L"http://127.0.0.1:8080/?refer=quillmarlite&name=Sample"},
        {web_link_status_reachable, status + L"wan&port=0"},
        {web_link_status_blocked, status + L"lan&port=0"},
        // Spelled so in the status page's query.
        {web_link_status_unknown, status + L"unkown&port=0"},
        {web_link_status_checking, status + L"detecting&port=0"},
        {web_link_client_statistics,
         L"http://127.0.0.1:8080/client/durezadiziri-stats/?v=1.9&l=en_us&name=Sample"},
        {web_link_count, L""},
        {-1, L""},
    };
    for (const auto& c : cases) EXPECT_EQ(get_web_link(c.index), c.link) << c.index;
}

TEST_F(WebLinks, PlaceholdersFollowThePortTheLanguageAndTheEncodedTitle) {
    // Before a port is chosen the links carry 0; afterwards the port.
    EXPECT_NE(get_web_link(web_link_status_blocked).find(L"&port=0"), std::wstring::npos);
    Core_Socket::set_configured_listen_port(27766);
    EXPECT_NE(get_web_link(web_link_status_blocked).find(L"&port=27766"), std::wstring::npos);

    get_language_table().set_language(LanguageTable::lang_zh_tw);
    EXPECT_EQ(get_web_link(web_link_faq), L"http://127.0.0.1:8080/client/durezadiziri-faq/?l=zh_tw");

    // UTF-8, every byte but the unreserved ones as upper-case escapes.
    set_title_placeholder(L"a b/\u00e9~_-.");
    // The blank becomes %20 and the slash %2F, while U+00E9 is two bytes in UTF-8 and so gives two
    // escapes, %C3%A9. The characters ~_-. stay as they are.
    EXPECT_EQ(get_web_link(web_link_top_picture), L"http://127.0.0.1:8080/?refer=quillmarlite&name=a%20b%2F%C3%A9~_-.");

    // A repeated placeholder is filled at each place, and an unknown one is left as written. 27766
    // is the port set earlier in this test.
    std::wstring text = L"${PORT_NUM}|${PORT_NUM}|${CLIENT_VER}|${UNKNOWN}";
    fill_placeholders(text);
    EXPECT_EQ(text, L"27766|27766|1.9|${UNKNOWN}");
    std::wstring empty;
    fill_placeholders(empty);
    EXPECT_TRUE(empty.empty());

    // An empty host brings back the default one, so the destructor's empty string is a reset.
    set_web_link_host(L"");
    EXPECT_EQ(get_web_link(web_link_left_picture), L"http://www.quillmar.com/client/durezadiziri/");
}

TEST_F(WebLinks, OpeningHandsTheLinkToTheDesktopOpener) {
    qv_test::TempDir temp;
    const std::string out = temp.file("opened");
    platform::set_desktop_programs(qv_test::make_recording_program(temp.file("opener"), out), "");
    // An index outside the table gives an empty link, which is refused like the empty text below.
    EXPECT_FALSE(open_web_link(web_link_count));
    EXPECT_FALSE(open_in_browser(L""));
    ASSERT_TRUE(open_web_link(web_link_faq));
    // The opener is a separate program, so its output may appear only after open_web_link has
    // returned.
    ASSERT_TRUE(qv_test::wait_until([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(qv_test::read_bytes(out), "http://127.0.0.1:8080/client/durezadiziri-faq/?l=en_us\n");

    // Nothing was created at this path, so the failed start must come back as false.
    platform::set_desktop_programs(temp.file("no-such-opener"), "");
    EXPECT_FALSE(open_web_link(web_link_faq));
}

}  // namespace
