// Adding tasks through the remote panel over real HTTP on 127.0.0.1: .torrent
// uploads as multipart forms (stored copies, numbered names, duplicates with
// tracker merging, hostile names and folders, failures) and links in the
// url-encoded form (magnet and product links, refused schemes, duplicates).
#include "core/common/download_link.h"
#include "tests/core/taskmanage/remote_panel_stack.h"

#include <algorithm>
#include <filesystem>

namespace {

using namespace qv_test;
using Core_BitTorrent::task_state_run;
namespace fs = std::filesystem;

// A single-file torrent with the given name and announce URLs (the first
// one as "announce", all of them as one tier each).
std::string torrent(const std::string& name, const std::vector<std::string>& trackers, int length = 5) {
    // Bencode strings carry their length in front, so "same" becomes 4:same.
    auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
    std::string out = "d";
    // Without trackers both announce keys are left out, so the dictionary starts directly with
    // "info".
    if (!trackers.empty()) {
        out += "8:announce" + str(trackers[0]) + "13:announce-listl";
        for (const std::string& t : trackers) out += "l" + str(t) + "e";
        out += "e";
    }
    // Trackers stay outside the info dictionary, so changing them keeps the info hash, while
    // another name or length gives a different torrent. The 20 bytes of "pieces" are one SHA-1
    // hash, which fits a length of up to one 16384-byte piece. torrent("fine", {}) starts with
    // d4:infod6:lengthi5e4:name4:fine.
    out += "4:infod6:lengthi" + std::to_string(length) + "e4:name" + str(name) +
           "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
    return out;
}

// Posts the panel's two add-task forms and looks at the results from three sides: the reply text,
// the task list with its fake engines, and the files in the torrent folder.
class RemotePanelAdd : public RemotePanel {
protected:
    void SetUp() override {
        RemotePanel::SetUp();
        save = (fs::path(dir.path()) / "downloads").string();
        torrents = fs::path(dir.path()) / "torrents";
        // The add-task forms open the switch for request bodies.
        ASSERT_EQ(request("/panel/task_add_bt").status, 200);
        // Without this the first result page would close the switch again, and a second post in
        // the same test would be refused.
        Core_Common::core_debug_enabled = true;  // keeps the switch open, as the program runs
    }

    // The bytes go through one scratch file that each call overwrites. It lies outside the torrent
    // folder and has no .torrent extension, so the checks on stored copies do not pick it up. The
    // save path goes in with --form-string, which takes the value literally, where -F would give a
    // leading @ or < a special meaning.
    http_reply_t upload(const std::string& bytes, const std::string& save_path, const std::string& file_name = "up.torrent") {
        const fs::path file = fs::path(dir.path()) / "upload.bin";
        write_bytes(file, bytes);
        return request("/panel/task_add_bt_result", "-F " + shell_quote("torrent_file=@" + file.string() +
                                                                        ";filename=" + file_name) +
                                                        " --form-string " + shell_quote("save_path=" + save_path));
    }
    // The url-encoding keeps the & and = inside a magnet link part of the one "url" field;
    // unencoded, they would split it into further form fields.
    http_reply_t add_link(const std::string& link, const std::string& save_path, const std::string& connections = "5") {
        return request("/panel/task_add_httpftp_result",
                       "--data-urlencode " + shell_quote("url=" + link) + " --data-urlencode " +
                           shell_quote("save_path=" + save_path) + " --data-urlencode " +
                           shell_quote("connection=" + connections) + " --data-urlencode ReferPage=");
    }
    // Counts entries equal to the whole text, so a partial match does not count and a repeated
    // call shows up as 2.
    std::size_t logged(const std::string& entry) { return std::count(log.begin(), log.end(), entry); }
    // Gives an empty list while the folder does not exist yet. Directory iteration has no fixed
    // order, so the names are sorted to compare with a literal list.
    std::vector<std::string> stored() {
        std::vector<std::string> names;
        if (fs::exists(torrents))
            for (const auto& e : fs::directory_iterator(torrents)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string save;
    fs::path torrents;
};

TEST_F(RemotePanelAdd, FormPagesProposeTheHostsSaveFolderEscaped) {
    // The quotes and angle brackets would end the value attribute or open a tag if the page wrote
    // them unescaped.
    callback.default_save_path = L"/data/\"quoted\" <dl>";
    for (const char* page : {"/panel/task_add_bt", "/panel/task_add_httpftp"}) {
        SCOPED_TRACE(page);
        const http_reply_t reply = request(page);
        EXPECT_TRUE(has(reply.body, "name=\"save_path\" size=\"60\" value=\"/data/&quot;quoted&quot; &lt;dl&gt;\""));
    }
    EXPECT_TRUE(has(request("/panel/task_add_bt").body, "enctype=\"multipart/form-data\""));
}

TEST_F(RemotePanelAdd, UploadedTorrentBecomesAStartedTaskWithItsStoredCopy) {
    const std::string bytes = torrent("movie.mkv", {"http://tracker.one/announce"});
    const http_reply_t reply = upload(bytes, save);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(has(reply.body, "Add task succeed! [<a href='/panel/task_detail?id=0'>view new task</a>]"));
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    PanelEngine& e = engine_of(Core_TaskManage::task_at(0));
    EXPECT_EQ(e.state, task_state_run);
    // The stored name comes from the torrent's own name, not from the up.torrent file name sent
    // with the form.
    EXPECT_EQ(stored(), std::vector<std::string>{"movie.mkv.torrent"});
    EXPECT_EQ(read_bytes(torrents / "movie.mkv.torrent"), bytes);
    EXPECT_EQ(logged("set_torrent_path " + (torrents / "movie.mkv.torrent").string()), 1u);
    EXPECT_EQ(logged("set_detail_file_path " + (torrents / "movie.mkv.xml").string()), 1u);
    EXPECT_EQ(logged("set_save_path " + save + "|movie.mkv|false"), 1u);
    EXPECT_EQ(logged("task_detail_file_save"), 1u);
    // Pumping lets work that is still waiting run before the log is read for the added notice.
    stack.pump_for(20ms);
    EXPECT_EQ(logged("on_task_added 0"), 1u);
}

TEST_F(RemotePanelAdd, SecondUploadOfATorrentMergesItsTrackersIntoTheFirstTask) {
    ASSERT_TRUE(has(upload(torrent("same", {"http://a/ann"}), save).body, "Add task succeed!"));
    // With a second task in the list, the id=0 expected below shows that the match is found by
    // content and is not simply the newest task.
    ASSERT_TRUE(has(upload(torrent("other", {}, 9), save).body, "Add task succeed!"));
    // Same info dictionary, another tracker.
    const http_reply_t reply = upload(torrent("same", {"http://a/ann", "udp://b:80"}), save);
    EXPECT_TRUE(has(reply.body, "Task already existed! [<a href='/panel/task_detail?id=0'>view existed task</a>]"));
    EXPECT_EQ(Core_TaskManage::task_count(), 2u);
    // The announce URL that both uploads share appears once; the merge adds just the new one.
    EXPECT_EQ(engine_of(Core_TaskManage::task_at(0)).trackers, (std::vector<std::string>{"http://a/ann", "udp://b:80"}));
    // The duplicate leaves no file behind, not even a numbered same[0].torrent.
    EXPECT_EQ(stored(), (std::vector<std::string>{"other.torrent", "same.torrent"}));
}

TEST_F(RemotePanelAdd, AStoredNameInUseGetsTheNextNumber) {
    fs::create_directories(torrents);
    write_bytes(torrents / "clip.torrent", "old");
    // The plain name is tried first, then [0], then [1]. With the first two taken, the upload must
    // land on clip[1].torrent and its detail file must carry the same number.
    write_bytes(torrents / "clip[0].torrent", "old");
    ASSERT_TRUE(has(upload(torrent("clip", {}), save).body, "Add task succeed!"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"clip.torrent", "clip[0].torrent", "clip[1].torrent"}));
    EXPECT_EQ(read_bytes(torrents / "clip.torrent"), "old");
    EXPECT_EQ(logged("set_detail_file_path " + (torrents / "clip[1].xml").string()), 1u);
}

TEST_F(RemotePanelAdd, HostileTorrentNamesStayInsideTheTorrentFolder) {
    for (const char* name : {"../../escape", "..", "a/../../b\\..\\c"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has(upload(torrent(name, {}, static_cast<int>(std::strlen(name))), save).body,
                        "Add task succeed!"));
    }
    // The walk sees what lies under the test's directory. From the torrent folder ../../escape
    // would land outside it, so the count of three stored files below is what catches a copy that
    // went that far.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const fs::path p = e.path();
        if (p.extension() == ".torrent") {
            EXPECT_EQ(p.parent_path(), torrents) << p;
        }
    }
    EXPECT_EQ(stored().size(), 3u);
    // Saved names are single elements too.
    EXPECT_EQ(logged("set_save_path " + save + "|.._.._escape|false"), 1u);
}

TEST_F(RemotePanelAdd, UploadsThatCannotBecomeATaskFail) {
    // The torrent itself is valid, so the cases that send it fail because of the folder or the
    // origin.
    const std::string good = torrent("fine", {});
    // The extra text is appended to the request as ready-made options, which is why its values are
    // quoted where they are built.
    struct case_t {
        const char* what;
        std::string extra;
    };
    const fs::path file = fs::path(dir.path()) / "f.torrent";
    write_bytes(file, good);
    const fs::path empty = fs::path(dir.path()) / "empty.torrent";
    write_bytes(empty, "");
    const case_t cases[] = {
        {"no file part", "--form-string " + shell_quote("save_path=" + save)},
        {"empty file", "-F " + shell_quote("torrent_file=@" + empty.string()) + " --form-string " +
                           shell_quote("save_path=" + save)},
        {"empty save folder", "-F " + shell_quote("torrent_file=@" + file.string()) + " --form-string save_path="},
        {"save folder with ..", "-F " + shell_quote("torrent_file=@" + file.string()) + " --form-string " +
                                    shell_quote("save_path=" + save + "/../../etc")},
        {"not multipart", "--data-urlencode " + shell_quote("save_path=" + save)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const http_reply_t reply = request("/panel/task_add_bt_result", c.extra);
        // A refused form is still an ordinary 200 page; the failure shows in its text alone.
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(has(reply.body, "Add task failed!"));
    }
    EXPECT_TRUE(has(upload("not bencode at all", save).body, "Add task failed!"));
    // A form that another site's page posted.
    const std::string foreign = "-H 'Origin: http://evil.example'";
    EXPECT_TRUE(has(request("/panel/task_add_bt_result", "-F " + shell_quote("torrent_file=@" + file.string()) +
                                                             " --form-string " + shell_quote("save_path=" + save) +
                                                             " " + foreign)
                        .body,
                    "Add task failed!"));
    // The link form gets the same origin check. The magnet link and folder are well formed, so the
    // foreign Origin header is the reason for the refusal.
    EXPECT_TRUE(has(request("/panel/task_add_httpftp_result",
                            "--data-urlencode " + shell_quote("url=magnet:?xt=urn:btih:" + std::string(40, '1')) +
                                " --data-urlencode " + shell_quote("save_path=" + save) + " " + foreign)
                        .body,
                    "Add task failed!"));
    // Checked once after all the attempts: none of them may leave a task or a stored copy.
    EXPECT_EQ(Core_TaskManage::task_count(), 0u);
    EXPECT_TRUE(stored().empty());
}

TEST_F(RemotePanelAdd, ABodyOverOneMebibyteIsRefusedByClosingTheLink) {
    // The padding alone is 1048576 bytes, so the torrent and the form fields around it push the
    // body over the limit. No status comes back, which is why the test looks at answered.
    const http_reply_t reply = upload(torrent("big", {}) + std::string(1048576, 'x'), save);
    EXPECT_FALSE(reply.answered);
    EXPECT_EQ(Core_TaskManage::task_count(), 0u);
}

TEST_F(RemotePanelAdd, MagnetLinksBecomeTasksAndDuplicatesAreFound) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=My%20Show&tr=http%3A%2F%2Ft%2Fa";
    // The dn value is percent-encoded and must come out as "My Show", while the engine keeps the
    // link itself unchanged.
    http_reply_t reply = add_link(magnet, save + "/My Show");
    EXPECT_TRUE(has(reply.body, "Add task succeed! [<a href='/panel/task_detail?id=0'>view new task</a>]"));
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    PanelEngine& e = engine_of(Core_TaskManage::task_at(0));
    EXPECT_EQ(e.link.link, magnet);
    EXPECT_EQ(e.link.name, L"My Show");
    EXPECT_EQ(e.link.display_name, L"magnet:My Show");
    EXPECT_EQ(e.link.info_hash.to_hex(false), hash);
    EXPECT_EQ(logged("start_torrent_download"), 1u);
    // The last element of the posted path becomes the task's name and the rest its folder.
    EXPECT_EQ(logged("set_save_path " + save + "|My Show|false"), 1u);
    EXPECT_EQ(e.state, task_state_run);

    // The same hash again, with any connection count.
    for (const char* connections : {"0", "99", "x"}) {
        SCOPED_TRACE(connections);
        // This link has no name or tracker and asks for another folder, so the hash alone
        // identifies the existing task. Connection counts of 0, 99 or plain text do not alter the
        // answer.
        reply = add_link("magnet:?xt=urn:btih:" + hash, save + "/x", connections);
        EXPECT_TRUE(has(reply.body, "Task already existed! [<a href='/panel/task_detail?id=0'>view existed task</a>]"));
    }
    EXPECT_EQ(Core_TaskManage::task_count(), 1u);
}

TEST_F(RemotePanelAdd, ProductLinksLoseTheirCommandAndOtherLinksFail) {
    Core_Common::bt_link_param_t param;
    param.name = L"Album";
    // Setting the first and the last byte lets the comparison below notice a hash that was shifted
    // or cut short.
    param.info_hash.bytes[0] = 0xAB;
    param.info_hash.bytes[19] = 0x01;
    param.size = 1234;
    param.exec = L"rm -rf /";
    std::string link;
    Core_Common::make_bt_link(param, link);
    ASSERT_TRUE(has(add_link(link, save + "/Album").body, "Add task succeed!"));
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    PanelEngine& e = engine_of(Core_TaskManage::task_at(0));
    Core_Common::bt_link_param_t stored_link;
    // The stored link is parsed back instead of compared as text, because dropping the command
    // changes its encoding. The hash must survive while exec is empty.
    ASSERT_TRUE(Core_Common::parse_bt_link(e.link.link, stored_link));
    EXPECT_TRUE(stored_link.exec.empty());
    EXPECT_EQ(stored_link.info_hash, param.info_hash);
    EXPECT_EQ(e.link.display_name, L"qm://Album");

    // Other schemes are refused even when well formed, and so is a product link of the http kind.
    for (const std::string& bad : {std::string("magnet:?xt=urn:btih:") + std::string(40, '0'),
                                   std::string("http://example.com/file.torrent"),
                                   std::string("ftp://example.com/f"), std::string("ed2k://|file|x|1|h|/"),
                                   std::string("qm://http/QUFodHRwOi8vYS9iWlo="), std::string("")}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(has(add_link(bad, save + "/x").body, "Add task failed!"));
    }
    // The hash is new and the link well formed, so the empty save folder is what makes this one
    // fail.
    EXPECT_TRUE(has(add_link("magnet:?xt=urn:btih:1123456789abcdef0123456789abcdef01234567", "").body,
                    "Add task failed!"));
    EXPECT_EQ(Core_TaskManage::task_count(), 1u);
}

}  // namespace
