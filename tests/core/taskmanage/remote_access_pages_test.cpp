// The remote panel's pages over real HTTP on 127.0.0.1 against the real task
// pool with fake engines: home, task list, start/stop, delete, the detail
// tabs, the bad-request page, escaping of task texts, and the page
// variables.
#include "core/bittorrent/task/task_info.h"
#include "core/bittorrent/task/task_status.h"
#include "core/common/timestamp.h"
#include "core/taskmanage/remote_access_sources.h"
#include "tests/core/taskmanage/remote_panel_stack.h"

#include <algorithm>
#include <chrono>

namespace {

using namespace qv_test;
using Core_BitTorrent::task_state_run;
using Core_BitTorrent::task_state_stop;
using Core_TaskManage::TaskBasic;

// Checks the remote panel by its answers: a test adds tasks to the pool, fills in what their fake
// engines report, requests a page and looks for exact pieces of HTML in the reply. The action
// tests also look at the engine's state and at the callback log, where notices are posted and so
// show up after the messages have been pumped. The last two tests skip the HTTP request and call
// the panel's variable expansion directly. The debug switch is a global that the panel reads anew
// for each page, so a test can compare both forms by setting it between two requests.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes after the whole match, so overlapping matches count once. The part must
    // not be empty: an empty one would be found at the same place forever.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Adds to the shared panel fixture the helpers that turn replies and callback entries into simple
// checks.
class RemotePanelPages : public RemotePanel {
protected:
    // Runs the messages the panel posted.
    void drain() { stack.pump_for(20ms); }
    // Entries are compared whole, so an index or flag within the entry has to match as well.
    std::size_t logged(const std::string& entry) { return std::count(log.begin(), log.end(), entry); }
    // The panel answers a bad request with status 200, so the status cannot tell it from a good
    // page; the text in the body does.
    bool is_bad_request(const http_reply_t& reply) {
        return reply.status == 200 && has(reply.body, "Bad Request!") && has(reply.body, "Version: 1.9");
    }
};

TEST_F(RemotePanelPages, HomePageShowsVersionAndOnlyInDebugModeTheStatusDump) {
    Core_Common::core_globals.build_date = L"2011-03-15";
    http_reply_t reply = request("/panel/");
    // The build date is a global, so it is emptied as soon as the page has been made and cannot
    // show up in later tests.
    Core_Common::core_globals.build_date.clear();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "text/html");
    EXPECT_TRUE(has(reply.body, "<title>Quillmar Remote Download</title>"));
    EXPECT_TRUE(has(reply.body, "Version: 1.9<br>"));
    EXPECT_TRUE(has(reply.body, "Build Date: 2011-03-15<br>"));
    EXPECT_FALSE(has(reply.body, "Debug info:"));
    EXPECT_TRUE(reply.body.ends_with("</body>\r\n</html>"));

    // The panel is not restarted: the same address now answers with the debug block because the
    // switch is read while the page is made.
    Core_Common::core_debug_enabled = true;
    reply = request("/panel/");
    EXPECT_TRUE(has(reply.body, "Debug info:<br>"));
    EXPECT_TRUE(has(reply.body, "<a href=\"/panel/http_share_list\">HTTP Shares</a>"));
    EXPECT_TRUE(has(reply.body, "==================\r\n=== Dump begin ===\r\n"));
    EXPECT_TRUE(has(reply.body, "==== Dump end ====\r\n==================\r\n</pre>"));
}

// The debug block's link leads to a page: each task with what it served to
// HTTP share requests. Pages tell the browser they have no icon, so it asks
// for none.
TEST_F(RemotePanelPages, HttpSharesListEachTaskWithWhatItServed) {
    http_reply_t reply = request("/panel/http_share_list");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(has(reply.body, "<link rel=\"icon\" href=\"data:,\">"));
    EXPECT_TRUE(has(reply.body, "<tr><th>Name</th><th>Shared</th><th>Average Rate</th></tr>"));
    // Without tasks the table still has a row, one cell spanning its three columns.
    EXPECT_TRUE(has(reply.body, "<td colspan=\"3\">none</td>"));

    TaskBasic* t = add_task();
    // 3 MB served over the 3 seconds set below gives an average of 1 MB, that is 1024 kB, per
    // second.
    t->extra_upload = 3 * 1048576;
    engine_of(t).status.total_run_seconds = 3;
    reply = request("/panel/http_share_list");
    EXPECT_TRUE(has(reply.body, "<td>3 MB</td><td>1024 kB/s</td></tr>")) << reply.body;
    EXPECT_TRUE(has(reply.body, "<a href=\"/panel/task_detail?id=0\">")) << reply.body;
}

TEST_F(RemotePanelPages, EmptyTaskListShowsUptimeAndNoRows) {
    // Taken before the stamp is set, so the measured time covers at least the whole span between
    // the stamp and the making of the page.
    const auto asked = std::chrono::steady_clock::now();
    // The stamp is in milliseconds. 3725 s is 1h2m5s, and the extra 300 ms put the start inside
    // that second instead of on its edge.
    panel->uptime().stamp = Core_Common::timestamp_auto::now() - 3725 * 1000 - 300;
    const http_reply_t reply = request("/panel/task_list");
    const auto asking_took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(reply.status, 200);
    // The uptime when the page was made, which was while it was asked for:
    // 1h2m5s, or later by as long as asking took.
    bool uptime_shown = false;
    // Accepts each second the uptime may have reached. If asking took 800 ms, (300 + 800) / 1000
    // is 1, so 3725 and 3726 both pass; below 700 ms only 3725 does.
    for (std::int64_t s = 3725; s <= 3725 + (300 + asking_took) / 1000; ++s) {
        // The parts are not padded with zeros: 3725 gives 1, then 125 / 60 = 2, then 5.
        const std::string shown = std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m" +
                                  std::to_string(s % 60) + "s";
        uptime_shown = uptime_shown || has(reply.body, "Up Time: " + shown);
    }
    EXPECT_TRUE(uptime_shown) << reply.body;
    EXPECT_TRUE(has(reply.body, "Running Tasks: 0<br>"));
    EXPECT_TRUE(has(reply.body, "Total Tasks: 0<br>"));
    EXPECT_TRUE(has(reply.body, "Download Rate: 0 kB/s"));
    EXPECT_EQ(count_of(reply.body, "<tr>"), 1u);  // the header row only
    // No template placeholder may be left unexpanded in the finished page.
    EXPECT_FALSE(has(reply.body, "${"));
}

TEST_F(RemotePanelPages, TaskListRowsShowEachTaskWithItsNameEscaped) {
    TaskBasic* plain = add_task(L"plain");
    // Besides markup and quotes the name holds a placeholder of the panel's own template syntax,
    // which must be shown as typed and not replaced by a value.
    TaskBasic* hostile = add_task(L"<script>alert(1)</script> & \"q\" ${HOUR} 'x'");
    PanelEngine& e = engine_of(plain);
    // The figures are cut, not rounded: the 7 extra bytes vanish from 5MB, 3000 bytes/s show as
    // 2kB/s and 1023 as 0kB/s. Progress is in thousandths, so 457 is 45.7%.
    e.info.total_size = 5 * 1048576 + 7;
    e.status.progress = 457;
    e.status.download_rate = 3000;
    e.status.upload_rate = 1023;
    // The state decides which link the row offers: this running task gets "stop", the other one,
    // never started, gets "start".
    plain->start();
    ASSERT_EQ(e.state, task_state_run);

    const http_reply_t reply = request("/panel/task_list");
    EXPECT_TRUE(has(reply.body, "Running Tasks: 1<br>"));
    EXPECT_TRUE(has(reply.body, "Total Tasks: 2<br>"));
    EXPECT_TRUE(has(reply.body,
                    "<tr><td>BT</td><td><a href=\"/panel/task_detail?id=0\">plain</a></td><td>running</td>"
                    "<td><a href=\"/panel/task_action?id=0&action=stop\">stop</a></td><td>5MB</td><td>45.7%</td>"
                    "<td>2kB/s</td><td>0kB/s</td>"
                    "<td><a href=\"/panel/task_delete?id=0&action=delete_task\" "
                    "onclick=\"return confirm('Delete Task?')\">delete</a>/"
                    "<a href=\"/panel/task_delete?id=0&action=delete_all\" "
                    "onclick=\"return confirm('Delete Task and Downloaded Files?')\">incl files</a></td></tr>"));
    EXPECT_TRUE(has(reply.body, "<td>stopped</td><td><a href=\"/panel/task_action?id=1&action=start\">start</a>"));
    // The hostile name is text: no markup, no quote, no placeholder survives.
    EXPECT_FALSE(has(reply.body, "<script>"));
    // The dollar sign is written as a character reference, so the browser shows it but variable
    // expansion finds no placeholder there.
    EXPECT_TRUE(has(reply.body, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot; &#36;{HOUR} &#39;x&#39;"));
    (void)hostile;
}

TEST_F(RemotePanelPages, StartAndStopRedirectToTheListAndReportChanges) {
    TaskBasic* t = add_task();
    http_reply_t reply = request("/panel/task_action?id=0&action=start");
    EXPECT_EQ(reply.status, 302);
    // The redirect carries the query of the action along to the list's address.
    EXPECT_EQ(reply.headers["location"], url("/panel/task_list?id=0&action=start"));
    EXPECT_EQ(engine_of(t).state, task_state_run);
    // Starting a running task changes nothing but still redirects.
    reply = request("/panel/task_action?id=0&action=start");
    EXPECT_EQ(reply.status, 302);
    drain();
    // Two start requests but one entry: the second found the task running and reported nothing.
    // The count is taken after drain() because the notice is a posted message.
    EXPECT_EQ(logged("on_task_changed 0"), 1u);

    reply = request("/panel/task_action?id=0&action=stop");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(engine_of(t).state, task_state_stop);
    drain();
    EXPECT_EQ(logged("on_task_changed 0"), 2u);

    // In turn: an unknown action, no id, an index past the single task, a negative index, and no
    // action at all.
    for (const char* bad : {"/panel/task_action?id=0&action=pause", "/panel/task_action?action=start",
                            "/panel/task_action?id=1&action=start", "/panel/task_action?id=-1&action=start",
                            "/panel/task_action?id=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(is_bad_request(request(bad)));
    }
    // The last good request stopped the task, so this shows that none of the bad ones started it.
    EXPECT_EQ(engine_of(t).state, task_state_stop);
}

TEST_F(RemotePanelPages, PagesOfOtherSitesCannotChangeTasks) {
    TaskBasic* t = add_task();
    // Each entry is a set of extra header options for one request. A different port or scheme on
    // the same host already counts as another site. In curl a header given with nothing after its
    // colon is left out of the request.
    const std::string foreign[] = {
        "-H 'Referer: http://evil.example/page'",
        "-H " + shell_quote("Origin: http://127.0.0.1:" + std::to_string(port + 1)),
        "-H 'Origin: null'",
        "-H " + shell_quote("Referer: https://127.0.0.1:" + std::to_string(port) + "/panel/task_list"),
        // Origin wins over a Referer that looks right.
        "-H 'Origin: http://evil.example' -H " + shell_quote("Referer: " + url("/panel/task_list")),
        // A page that suppresses its Referer names no source at all.
        "-H 'Referer:'",
    };
    // The detail page is tried too, since it also accepts an action and would otherwise be a
    // second way to start a task.
    for (const std::string& headers : foreign) {
        SCOPED_TRACE(headers);
        EXPECT_TRUE(is_bad_request(request("/panel/task_action?id=0&action=start", headers)));
        EXPECT_TRUE(is_bad_request(request("/panel/task_detail?id=0&action=start", headers)));
        EXPECT_TRUE(is_bad_request(request("/panel/task_delete?id=0&action=delete_all", headers)));
    }
    EXPECT_EQ(engine_of(t).state, task_state_stop);
    EXPECT_EQ(Core_TaskManage::task_count(), 1u);
    // Reading a page is allowed from anywhere; the panel's own pages may act.
    EXPECT_EQ(request("/panel/task_detail?id=0", foreign[0]).status, 200);
    // The same action as in the loop, now with the panel's own list page as Referer, goes through
    // and answers with the redirect.
    EXPECT_EQ(request("/panel/task_action?id=0&action=start", "-H " + shell_quote("Referer: " + url("/panel/task_list")))
                  .status,
              302);
    EXPECT_EQ(engine_of(t).state, task_state_run);
}

TEST_F(RemotePanelPages, ANoticeForATaskDeletedMeanwhileIsDropped) {
    TaskBasic* t = add_task();
    // Called without HTTP so that the posted notice is still waiting when the task is removed
    // below.
    ASSERT_TRUE(panel->do_task_action(0, "start"));
    EXPECT_FALSE(panel->do_task_action(0, "pause"));
    EXPECT_FALSE(panel->do_task_action(1, "start"));
    // The removal must come before drain(); the other way round the notice would find its task and
    // be logged.
    ASSERT_TRUE(pool->remove_task(t));
    drain();
    EXPECT_EQ(logged("on_task_changed 0"), 0u);
    // The notice must vanish altogether, not be delivered with -1 as the index of a task no longer
    // in the list.
    EXPECT_EQ(logged("on_task_changed -1"), 0u);
}

TEST_F(RemotePanelPages, DeleteRemovesTheTaskWithOrWithoutItsFiles) {
    add_task(L"first");
    add_task(L"second");
    for (const char* bad : {"/panel/task_delete?id=0&action=remove", "/panel/task_delete?action=delete_task",
                            "/panel/task_delete?id=2&action=delete_task"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(is_bad_request(request(bad)));
    }
    EXPECT_EQ(Core_TaskManage::task_count(), 2u);

    // The second task goes first, so the remaining one keeps index 0 and can be told by its name.
    http_reply_t reply = request("/panel/task_delete?id=1&action=delete_all");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.headers["location"], url("/panel/task_list"));
    // The entry tells the two actions apart: delete_all logs 111 here, delete_task logs 000
    // further down.
    EXPECT_EQ(logged("delete_files 111"), 1u);
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    EXPECT_EQ(Core_TaskManage::task_at(0)->display_name(), L"first");

    reply = request("/panel/task_delete?id=0&action=delete_task");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(logged("delete_files 000"), 1u);
    EXPECT_EQ(Core_TaskManage::task_count(), 0u);
    drain();
    // One notice for each of the two deletions; the refused requests above left none.
    EXPECT_EQ(logged("on_task_deleted"), 2u);
}

TEST_F(RemotePanelPages, DetailPageShowsTabsStatusAndActions) {
    // The tab title is cut to 20 characters: the first 17 of the name, up to the space after
    // "task", and three dots.
    TaskBasic* t = add_task(L"a very long task name that is cut");
    PanelEngine& e = engine_of(t);
    e.status.progress = 1000;
    // The page joins folder and name with a slash and escapes the result, so the angle brackets
    // must arrive as entities.
    e.info.save_folder = L"/data/<down>";
    e.info.save_name = L"name";
    // The line break, two characters long, becomes a single space on the page.
    e.info.comment = L"line one\r\nline two";

    http_reply_t reply = request("/panel/task_detail?id=0");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(has(reply.body, "<a href=\"/panel/task_detail?id=0\">a very long task ...</a>"));
    EXPECT_TRUE(has(reply.body, "<a href=\"/panel/task_detail?id=0&show=summary\"><font color=red>Summary</font></a>"
                                " | <a href=\"/panel/task_detail?id=0&show=trackers\">Trackers</a>"));
    EXPECT_TRUE(has(reply.body, "Status:</td><td>stopped (100.0%)"));
    // The action link repeats the tab being shown, so the user stays on it after the click; Stop
    // is plain text because the task is already stopped.
    EXPECT_TRUE(has(reply.body, "<a href='/panel/task_detail?id=0&show=summary&action=start'> Start </a>"));
    EXPECT_TRUE(has(reply.body, "<td>Stop</td>"));
    EXPECT_TRUE(has(reply.body, "<td>Save location</td><td>/data/&lt;down&gt;/name</td>"));
    EXPECT_TRUE(has(reply.body, "<td>Progress</td><td>100%</td>"));
    EXPECT_TRUE(has(reply.body, "<td>Comment</td><td>line one line two</td>"));
    // A stopped task's summary has no row for connections; the running one in the next test has.
    EXPECT_FALSE(has(reply.body, "Connections"));
    EXPECT_FALSE(has(reply.body, "${"));

    // The log tab with an index and the stop action: the task runs first.
    t->start();
    reply = request("/panel/task_detail?id=0&show=log&log_index=5&action=stop");
    EXPECT_EQ(e.state, task_state_stop);
    // The page already offers Start, so the stop was carried out before the page was made. Both
    // the tab and the log index are kept in the link.
    EXPECT_TRUE(has(reply.body, "<a href='/panel/task_detail?id=0&show=log&log_index=5&action=start'> Start </a>"));
    EXPECT_TRUE(has(reply.body, "<tr><td colspan=\"2\">empty</td></tr>"));

    // An unknown tab is a bad request, but its action was carried out.
    reply = request("/panel/task_detail?id=0&show=graphs&action=start");
    EXPECT_TRUE(is_bad_request(reply));
    EXPECT_EQ(e.state, task_state_run);
    // An empty id is refused and not read as 0, although task 0 exists.
    for (const char* bad : {"/panel/task_detail", "/panel/task_detail?id=", "/panel/task_detail?id=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(is_bad_request(request(bad)));
    }
}

TEST_F(RemotePanelPages, RunningSummaryAndDebugRows) {
    TaskBasic* t = add_task();
    PanelEngine& e = engine_of(t);
    // The debug row gives the size as the plain number of bytes, without a unit.
    e.info.total_size = 123456;
    e.status.download_rate = 4096;
    e.status.connected_peers = 7;
    e.status.download_slots = 3;
    t->start();
    Core_Common::core_debug_enabled = true;
    const http_reply_t reply = request("/panel/task_detail?id=0&show=summary");
    EXPECT_TRUE(has(reply.body, "<td>Download Rate</td><td>4 kB/s"));
    EXPECT_TRUE(has(reply.body, "<td>Connections</td><td>7 peers"));
    EXPECT_TRUE(has(reply.body, "<tr><td>Task Size</td><td>123456</td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>Allowed download connections</td><td>3</td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>Long-term seed upload</td>"));
}

TEST_F(RemotePanelPages, LogTrackersFilesAndPeersTabs) {
    TaskBasic* t = add_task();
    PanelEngine& e = engine_of(t);
    e.event_rows.push_back(Core_BitTorrent::task_event_t{
        boost::posix_time::ptime(boost::gregorian::date(2011, 3, 15), boost::posix_time::time_duration(14, 25, 30)), 9,
        L"started <now>"});
    // A tier registered at its tracker, announcing again in 65 seconds.
    Core_BitTorrent::task_tracker_row_t first;
    // Addresses are shown decoded, so %20 appears as a space in the table.
    first.url = "http://t.example/ann%20ounce";
    first.retries = 2;
    // Shown as 0:01:05, one minute and five seconds.
    first.next_announce_seconds = 65;
    first.status = L"ok <b>";
    first.registered = true;
    // The copy keeps the 65 seconds and the registered flag, yet as second tracker of the tier its
    // row reads "Q:12" and "waiting" with an empty message.
    Core_BitTorrent::task_tracker_row_t backup = first;
    backup.url = "http://backup.example/a";
    backup.retries = 12;
    backup.status.clear();
    e.tracker_rows.push_back({first, backup});
    // The group tracker, stored with its placeholder: shown with the
    // torrent's group (its info hash begins with byte 1: group 02).
    Core_BitTorrent::task_tracker_row_t group = first;
    // %7B and %7D decode to braces, so the stored host holds {GROUP}, which the page replaces with
    // 02.
    group.url = "http://g%7BGROUP%7D.tracker.example:8080/announce";
    e.tracker_rows.push_back({group});
    struct file_row {
        const wchar_t* path;
        std::uint64_t size;
        std::int32_t permille, priority;
    };
    // One file for each wording of the first column: priority 1 reads High, -1 reads Banned with
    // "--" for its progress, and 1000 thousandths read Finished whatever the priority.
    for (const file_row& f : {file_row{L"dir/<a>.bin", 2048, 500, 1}, file_row{L"skipped.bin", 10, 0, -1},
                              file_row{L"done.bin", 10, 1000, 2}}) {
        Core_BitTorrent::task_file_t row;
        row.relative_path = f.path;
        row.size = f.size;
        row.progress_permille = f.permille;
        row.priority = f.priority;
        e.files.push_back(row);
    }

    http_reply_t reply = request("/panel/task_detail?id=0&show=log");
    EXPECT_TRUE(has(reply.body, "<tr><td width=\"150\">2011-03-15 14:25:30</td><td>started &lt;now&gt;</td></tr>"));

    reply = request("/panel/task_detail?id=0&show=trackers");
    EXPECT_TRUE(has(reply.body, "<th>Time Remaining</th>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>http://t.example/ann ounce</td><td>2</td><td>0:01:05</td>"
                                "<td>logged in; ok &lt;b&gt;</td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>http://backup.example/a</td><td>Q:12</td><td>waiting</td><td></td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>http://g02.tracker.example:8080/announce</td>")) << reply.body;

    reply = request("/panel/task_detail?id=0&show=files");
    EXPECT_TRUE(has(reply.body, "<tr><td>High</td><td>50.0%</td><td>dir/&lt;a&gt;.bin</td><td>2 KB</td>"
                                "<td>No Support (the torrent gives no digest of this file)</td><td>closed</td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>Banned</td><td>--</td><td>skipped.bin</td>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>Finished</td><td>100.0%</td><td>done.bin</td>"));

    Core_BitTorrent::peer_info_t peer;
    // The address is kept in network byte order; 0x7f000105 is 127.0.1.5.
    peer.ip = htonl(0x7f000105);
    peer.port = 6881;
    peer.progress_permille = 250;
    // Values on both sides of 1 kB: 500 shows as "<1 kB/s" with the sign escaped, 4096 as 4 kB/s,
    // and the peer's own rate of 700 as 700 B/s.
    peer.download_rate = 500;
    peer.upload_rate = 4096;
    peer.downloaded = 4096;
    peer.peer_download_rate = 700;
    // A client name comes from the other side of the connection, so its markup must not reach the
    // page.
    peer.client = "<img src=x>";
    peer.user_name = "bob";
    peer.source = 5;
    // Five more than the page lists: it stops after 100 known peers and adds a single "...and
    // more..." line.
    for (int i = 0; i < 105; ++i) e.known.push_back(peer);
    e.connected.push_back(peer);
    // 3661 s is 1:01:01, shown in the row for this side, "Myself".
    e.status.run_seconds = 3661;
    t->start();
    reply = request("/panel/task_detail?id=0&show=peers");
    EXPECT_TRUE(has(reply.body, "<tr><td>Myself</td><td>0.0%</td><td></td><td></td><td>0 KB</td><td>0 KB</td><td></td>"
                                "<td></td><td>1:01:01</td><td>Quillmar</td><td></td><td></td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>127.0.1.5:6881[Registered User]</td><td>25.0%</td><td>&lt;1 kB/s</td>"
                                "<td>4 kB/s</td><td>4 KB</td><td>0 KB</td><td>Local</td><td>700 B/s</td>"));
    EXPECT_FALSE(has(reply.body, "<img"));
    // The connected peer has the same address but "[Registered User]" follows it, so its row is
    // not counted here.
    EXPECT_EQ(count_of(reply.body, "<td>127.0.1.5:6881</td><td></td>"), 100u);
    EXPECT_EQ(count_of(reply.body, "...and more..."), 1u);

    Core_Common::core_debug_enabled = true;
    reply = request("/panel/task_detail?id=0&show=peers");
    // In debug mode the row also names where the peer came from, source 5 being "peer_exchg", and
    // the peer's user name.
    EXPECT_TRUE(has(reply.body, "<td>peer_exchg: 127.0.1.5:6881[Registered User][bob:0]</td>"));
}

TEST_F(RemotePanelPages, ExtraSourcesShowTheirAddressesMaskedOutsideDebugMode) {
    TaskBasic* t = add_task();
    PanelEngine& e = engine_of(t);
    Core_BitTorrent::p2sp_client_status_t source;
    source.display_url = "http://mirror/<f>";
    source.ip = htonl(0x0a010203);
    source.port = 80;
    source.download_rate = 2048;
    source.downloaded = 10240;
    source.file_progress_permille = 300;
    source.status = "reading";
    // The same source goes into all four lists, so differences between the rows come from the list
    // and not from the data.
    e.sources[Core_BitTorrent::p2sp_sources_vip].push_back(source);
    e.sources[Core_BitTorrent::p2sp_sources_webseed].push_back(source);
    e.sources[Core_BitTorrent::p2sp_sources_active].push_back(source);
    e.sources[Core_BitTorrent::p2sp_sources_idle].push_back(source);
    t->start();

    http_reply_t reply = request("/panel/task_detail?id=0&show=peers");
    // The VIP row gives no address at all, not even a masked one, and shows 100% although the
    // source's file progress is 30.0%.
    EXPECT_TRUE(has(reply.body, "<tr><td>VIP Download</td><td>100%</td><td>2 kB/s</td><td></td><td>10 KB</td><td></td>"
                                "<td>Local</td><td></td><td></td><td></td><td></td><td>reading</td></tr>"));
    EXPECT_TRUE(has(reply.body, "<tr><td>WebSeed: 10.1.*.*</td>"));
    EXPECT_EQ(count_of(reply.body, "<tr><td>LT Seed: 10.1.*.*</td>"), 1u);  // idle sources only in debug mode
    EXPECT_FALSE(has(reply.body, "mirror"));

    Core_Common::core_debug_enabled = true;
    reply = request("/panel/task_detail?id=0&show=peers");
    EXPECT_TRUE(has(reply.body, "<tr><td>VIP Download: http://mirror/&lt;f&gt;[10.1.2.3:80]</td><td>100%30.0%</td>"));
    // The active and the idle source share the "LT Seed" label, so the count rises from one to two
    // once idle ones are shown.
    EXPECT_EQ(count_of(reply.body, "<tr><td>LT Seed: http://mirror/&lt;f&gt;[10.1.2.3:80]</td>"), 2u);
}

TEST_F(RemotePanelPages, VariablesExpandWithUnknownNamesEmptyAndOpenPlaceholdersKept) {
    Core_BitTorrent::task_info_t info;
    Core_BitTorrent::task_status_t status;
    info.total_size = 1536;
    info.torrent_path = L"/t/<x>.torrent";
    status.progress = 457;
    struct case_t {
        const wchar_t* text;
        const wchar_t* expected;
    };
    // 1536 bytes are 1.50 KB. A closed placeholder with an unknown or empty name becomes nothing
    // while the text around it stays; one without its closing brace is copied as it is. Values put
    // in are escaped, as the torrent path shows.
    const case_t cases[] = {
        {L"a${T_SIZE_AUTO}b${T_SIZE_BYTE}", L"a1.50 KBb1536"},
        {L"${T_SELECTION_PERCENT}|${T_NOT_A_NAME}|${X}|${G_NOPE}", L"45.7%|||"},
        {L"${T_TORRENTFILE}", L"/t/&lt;x&gt;.torrent"},
        {L"${G_UPLOAD_RATE_PERSISTENT_SEEDING_KB} ${T_SIZE_BYTE", L"0 ${T_SIZE_BYTE"},
        {L"${G_TASK_NUM} ${G_TCP_CONNECTED_MAX}", L"0 Unlimited"},
        {L"${}${T_}", L""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(Core_Common::wide_to_utf8(c.text));
        EXPECT_EQ(panel->expand_variables(c.text, &info, &status, nullptr), c.expected);
    }
    // Without task data a task variable is a global one, and so unknown.
    EXPECT_EQ(panel->expand_variables(L"[${T_SIZE_BYTE}]", nullptr, nullptr, nullptr), L"[]");
    EXPECT_EQ(Core_RemoteAccess::RemoteAccessHTTP::peer_source_name(0), "tkr_tcp   : ");
    // A number without a name still yields the separator, so the caller gets a usable prefix.
    EXPECT_EQ(Core_RemoteAccess::RemoteAccessHTTP::peer_source_name(10), ": ");
}

TEST_F(RemotePanelPages, GlobalFiguresComeFromTheInstalledSources) {
    // Stands in for the running modules: the panel asks it for the figures when a global variable
    // is expanded.
    struct Sources : Core_RemoteAccess::RemoteAccessSources {
        void get_global_figures(Core_RemoteAccess::panel_global_figures_t& f) override {
            // Outside debug mode the six counters appear as their sum, 21; in debug mode they are
            // listed one by one.
            f.upload_slots = {1, 2, 3, 4, 5, 6};
            f.cache_size = 3 * 1048576;
            f.cache_pending = 512;
            // 2.56 is shown as 2.5, cut after one decimal; rounding would give 2.6.
            f.disk_write_rate = 2.56f;
            f.read_hit_permille = 457;
            f.udp_port = 7001;
        }
    } sources;
    const std::wstring text =
        L"${G_UPLOAD_SLOTS_STATS}|${G_CACHE_SIZE_AUTO}|${G_CACHE_DICK_WRITE_RATE}|${G_CACHE_READ_HIT}|"
        L"${G_LISTEN_PORT_UDP}|${G_LISTEN_PORT_TCP}";
    // With no sources installed the figures are zero, while the TCP port is right in both cases,
    // being the port the panel itself listens on.
    EXPECT_EQ(panel->expand_variables(text, nullptr, nullptr, nullptr), L"0|0 B|0.0|0.0%|0|" + std::to_wstring(port));
    Core_RemoteAccess::set_remote_access_sources(&sources);
    EXPECT_EQ(panel->expand_variables(text, nullptr, nullptr, nullptr),
              L"21|3 MB|2.5|45.7%|7001|" + std::to_wstring(port));
    // The pending 512 bytes are added to the cache size in debug mode alone; the text above left
    // them out.
    Core_Common::core_debug_enabled = true;
    EXPECT_EQ(panel->expand_variables(L"${G_UPLOAD_SLOTS_STATS}|${G_CACHE_SIZE_AUTO}", nullptr, nullptr, nullptr),
              L"1+2+3+4+5+6|3 MB(pending: 512)");
}

}  // namespace
