/*
 * Checks how acquire_torrent brings torrent bytes to the main window, either from bytes already in
 * the package or by an HTTP fetch from a scripted local server. The fixture's window carries
 * main_window_id, is the app's top window, and appends each EVT_TORRENT_READY to one shared list.
 * A test starts an acquisition and then pumps the event loop, because delivery needs the loop to
 * run. Tests that go through several addresses clear the list before each round. The address test
 * at the end needs neither window nor core.
 */
#include "app/app_events.h"
#include "app/core_holder.h"
#include "app/ctrl_http_client.h"
#include "app/main_window_access.h"
#include "app/payload_info.h"
#include "app/torrent_content_ref_data.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The running core and a main window that records the torrent-ready events.
class TorrentFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        holder = CoreHolder::create();
        holder->create_manager(false);
        window = new wxFrame(nullptr, main_window_id, "main");
        wxTheApp->SetTopWindow(window);
        window->Bind(EVT_TORRENT_READY, [this](wxCommandEvent& event) {
            // The reference data is tested before bytes_of is used, so an event without data stays
            // distinct from one that carries an empty string.
            const bool has_data = event.GetRefData() != nullptr;
            events.push_back(has_data ? std::optional<std::string>(TorrentContentRefData::bytes_of(event))
                                      : std::nullopt);
        });
    }
    // Destroy only schedules a top-level window for deletion, so the short pump lets the loop
    // delete it while the core still exists.
    void TearDown() override {
        window->Destroy();
        wxTheApp->SetTopWindow(nullptr);
        qv_test::pump_for(20);
        CoreHolder::destroy();
    }

    // Returns true at once if an event from an earlier round is still in the list, so clear the
    // list before reusing it.
    bool event_arrived() {
        return qv_test::pump_until([this] { return !events.empty(); }, 15000);
    }

    CoreHolder* holder = nullptr;
    wxFrame* window = nullptr;
    std::vector<std::optional<std::string>> events;  // nullopt: no data
};

TEST_F(TorrentFetchTest, EmbeddedBytesArriveAfterTheCurrentHandlerWithoutAFetch) {
    // The package holds both bytes and an address. The null fetch client at the end shows that the
    // bytes won and no client was made.
    payload_info_t package;
    package.torrent_bytes = "d4:infod4:name1:aee";
    package.torrent_file_url = L"http://127.0.0.1:1/never.torrent";
    holder->acquire_torrent(package);
    EXPECT_TRUE(events.empty());  // queued, not handled at once
    ASSERT_TRUE(event_arrived());
    EXPECT_EQ(events, (std::vector<std::optional<std::string>>{package.torrent_bytes}));
    EXPECT_EQ(holder->fetch_client(), nullptr);
}

TEST_F(TorrentFetchTest, AnAddressIsFetchedAndItsBodyDelivered) {
    const std::string torrent = "d4:infod4:name3:abcee";
    qv_test::ScriptedHTTPServer server([&](int fd, const std::string& request) {
        // rfind with position 0 tests only the start of the request, and the space after the path
        // keeps longer paths from matching.
        if (request.rfind("GET /files/a.torrent ", 0) == 0) {
            qv_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(torrent.size()) +
                                      "\r\n\r\n" + torrent);
        } else {
            qv_test::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        return false;
    });
    // Without a scheme the address is fetched over HTTP.
    const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/files/a.torrent";
    for (const std::string& url : {"http://" + address, address}) {
        events.clear();
        payload_info_t package;
        package.torrent_file_url = std::wstring(url.begin(), url.end());
        holder->acquire_torrent(package);
        ASSERT_NE(holder->fetch_client(), nullptr);
        // The client must be busy as soon as acquire_torrent returns and idle once the event has
        // been handled, yet it still exists then.
        EXPECT_TRUE(holder->fetch_client()->busy());
        ASSERT_TRUE(event_arrived()) << url;
        EXPECT_EQ(events, (std::vector<std::optional<std::string>>{torrent}));
        EXPECT_FALSE(holder->fetch_client()->busy());
    }
}

TEST_F(TorrentFetchTest, FailedFetchesStillReachTheWindow) {
    qv_test::ScriptedHTTPServer server([](int fd, const std::string&) {
        qv_test::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        return false;
    });
    struct case_t {
        std::wstring address;
    };
    const std::string missing = "http://127.0.0.1:" + std::to_string(server.port()) + "/missing.torrent";
    // An empty address and a 404 answer must look the same to the window: exactly one event,
    // without data.
    for (const std::wstring& address : {std::wstring(), std::wstring(missing.begin(), missing.end())}) {
        events.clear();
        payload_info_t package;
        package.torrent_file_url = address;
        holder->acquire_torrent(package);
        ASSERT_TRUE(event_arrived());
        EXPECT_EQ(events, (std::vector<std::optional<std::string>>{std::nullopt}));
    }
}

TEST_F(TorrentFetchTest, DeletingTheFetchCancelsItAndNoEventFollows) {
    std::atomic<bool> asked{false};
    qv_test::ScriptedHTTPServer server([&](int, const std::string&) {
        asked = true;
        return true;  // never answers
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow.torrent";
    payload_info_t package;
    package.torrent_file_url = std::wstring(url.begin(), url.end());
    holder->acquire_torrent(package);
    // Waits until the request has reached the server, so that the deletion meets a fetch under way
    // and not one still to start.
    ASSERT_TRUE(qv_test::pump_until([&] { return asked.load(); }, 10000));
    holder->delete_fetch_client();
    // Gives a stray event 300 ms of running event loop in which to show itself.
    qv_test::pump_for(300);
    EXPECT_TRUE(events.empty());
}

TEST_F(TorrentFetchTest, WithoutAMainWindowNothingHappens) {
    // Both marks of the main window are taken away, the top-window role here and the id on the
    // next line, while the frame itself lives on and would still record an event.
    wxTheApp->SetTopWindow(nullptr);
    window->SetId(wxID_ANY);  // no longer the main window
    payload_info_t package;
    package.torrent_file_url = L"http://127.0.0.1:1/a.torrent";
    holder->acquire_torrent(package);
    qv_test::pump_for(50);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(holder->fetch_client(), nullptr);
}

TEST(TorrentFetchAddressTest, OnlyAnAddressWithoutAKnownSchemeGetsHttpInFront) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"example.org/a.torrent", L"http://example.org/a.torrent"},
        {L"http://example.org/a.torrent", L"http://example.org/a.torrent"},
        {L"https://example.org/a.torrent", L"https://example.org/a.torrent"},
        {L"ftp://example.org/a.torrent", L"ftp://example.org/a.torrent"},
        {L"HTTP://example.org/a.torrent", L"http://HTTP://example.org/a.torrent"},  // schemes compare exactly
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(CtrlHttpClient::request_address(address), expected);
}

}  // namespace
