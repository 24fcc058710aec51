// The task-list file on real files: a round trip of several tasks, the
// ".bak" copy and the dated daily backups with their pruning, recovery from a
// damaged list, a write that fails for lack of room, hostile elements, and
// importing another list's tasks with their files.
#include "core/taskmanage/task_list_file.h"

#include "core/common/file_system.h"
#include "core/common/xml_node.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/file_order_manager.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "tests/core/taskmanage/task_manage_fakes.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <sys/time.h>

namespace {

using namespace Core_TaskManage;
using Core_Common::xml_node_t;
using qv_test::read_bytes;
using qv_test::write_bytes;

// Widens byte by byte, which is right only for ASCII such as the temporary paths used here; UTF-8
// text would come out wrong.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Hashes differ in the first byte alone, so hash_of(1) and hash_of(2) are distinct tasks with
// otherwise equal digits.
Core_Common::sha1_hash_t hash_of(std::uint8_t first) {
    Core_Common::sha1_hash_t h;
    h.bytes.fill(0x11);
    h.bytes[0] = first;
    return h;
}

// Sets a file's modification time to `days` days before now.
void age_file(const std::string& name, int days) {
    // Counts days as 86400 seconds, just as local_day() does, so that the aged file and the
    // expected backup name fall on the same date.
    const std::time_t when = std::time(nullptr) - days * 86400;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    // ASSERT needs a function returning void, and a failure leaves only this helper; the calling
    // test goes on.
    ASSERT_EQ(::utimes(name.c_str(), times), 0);
}

// Gives the date as it stands in a backup's name, in local time and not UTC. Near midnight the two
// can name different days.
std::string local_day(int days_ago) {
    const std::time_t when = std::time(nullptr) - days_ago * 86400;
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    return text;
}

std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so names are sorted before comparing. The order is by byte,
    // which puts the upper-case Torrents ahead of the lower-case names.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own temporary folder holding the list and a Torrents folder, with a task
// pool and an initialised module. Teardown undoes this in reverse, and the pool goes before the
// base fixture is taken down.
class TaskListFileTest : public qv_test::TaskManageFixture {
protected:
    void SetUp() override {
        TaskManageFixture::SetUp();
        tasks = std::make_unique<DownloadTaskPool>();
        module.do_initialize();
        std::filesystem::create_directory(dir.file("Torrents"));
        // The path checks depend on this setting: saved torrent names are joined to this folder
        // again on loading.
        task_manage_settings()->torrent_folder = torrent_folder();
        list = dir.file("tasks.xml");
    }
    void TearDown() override {
        module.do_uninitialize();
        tasks.reset();
        TaskManageFixture::TearDown();
    }

    std::wstring torrent_folder() const { return dir.wfile("Torrents"); }

    // A listed BitTorrent task standing in for an engine not loaded.
    TaskBasic* add_cached(std::uint8_t hash, const std::wstring& name) {
        auto* t = new TaskBasic(task_type_bittorrent);
        // A reference into the task's own cache; it is good only while the task has no engine
        // loaded.
        task_cache_t& c = *t->torrent->cache();
        c.info_hash = hash_of(hash);
        // Both paths are built from the task name, so a loaded list can be checked against the
        // same pattern.
        c.torrent_path = torrent_folder() + L"/" + name + L".torrent";
        c.detail_path = torrent_folder() + L"/" + name + L".xml";
        c.save_folder = L"/data/downloads";
        c.save_name = name;
        // These figures leave 600 of 800 selected bytes done; tests that need other values
        // overwrite them.
        c.size = 1000;
        c.selected_size = 800;
        c.bytes_left = 200;
        // The pool gets the raw pointer. Tests call tasks->clear() and do not delete tasks, so
        // pointers from here must not be used after that.
        tasks->add_task(t);
        return t;
    }

    std::size_t logged(const std::string& entry) { return std::count(log.begin(), log.end(), entry); }

    qv_test::TempDir dir;
    std::string list;
    InterfaceTaskManage module;
    // Held by pointer so that TearDown can destroy the pool at a chosen moment, before the base
    // fixture's own teardown.
    std::unique_ptr<DownloadTaskPool> tasks;
};

// Saves one task with nearly every field set, one with the defaults and one that is only a link.
// The written XML is checked first and the reloaded tasks after it, so a mistake made the same way
// in writing and reading still shows up.
TEST_F(TaskListFileTest, SeveralTasksSurviveARoundTrip) {
    TaskBasic* full = add_cached(1, L"Full");
    task_cache_t& c = *full->torrent->cache();
    const boost::posix_time::ptime created = boost::posix_time::time_from_string("2011-03-05 10:20:30");
    c.create_date = created;
    c.description = L"Comment \u4e2d";
    c.publisher = L"Pub";
    c.publisher_url = "http://pub.example/x";
    c.uploaded = 5000;
    c.downloaded = 900;
    c.rubbish = 7;
    c.preview_state = 3;
    c.stand_alone = true;
    full->vip = true;
    full->auto_run = true;
    full->finish_launch = L"/bin/true";
    full->extra_upload = 42;
    full->tags = {L"music", L"new"};
    full->torrent->file_order()->enabled = true;
    // Deliberately not ascending, so a list that was sorted or rebuilt on the way would be
    // noticed.
    full->torrent->file_order()->order = {2, 0, 1};

    add_cached(2, L"Plain");

    auto* link_task = new TaskBasic(task_type_bittorrent);
    Core_BitTorrent::task_link_t& link = link_task->torrent->cache()->link;
    link.link = "qm://bt/abc";
    link.info_hash = hash_of(3);
    link.torrent_file_url = "http://t.example/a.torrent";
    // Two trackers in the first tier and one in the second: flattening the tiers or merging them
    // would change the result.
    link.tiers = {{"http://a.example/ann", "http://b.example/ann"}, {"udp://c.example:80/ann"}};
    link.display_name = L"Linked";
    link.size = 4096;
    tasks->add_task(link_task);

    ASSERT_TRUE(tasks->save_task_list(wide(list)));

    xml_node_t root;
    ASSERT_TRUE(root.load_file(wide(list)));
    EXPECT_EQ(root.name, L"Quillmar");
    std::wstring version;
    EXPECT_TRUE(root.get_attribute(L"Version", version));
    EXPECT_EQ(version, L"0.1");
    const xml_node_t* torrents = root.find_child(L"Torrents");
    ASSERT_NE(torrents, nullptr);
    ASSERT_EQ(torrents->children.size(), 3u);
    const xml_node_t& first = *torrents->children[0];
    std::string text;
    EXPECT_TRUE(first.get_attribute_ansi(L"InfoHashHex", text));
    EXPECT_EQ(text, hash_of(1).to_hex(false));
    EXPECT_TRUE(first.get_attribute_ansi(L"Torrent", text));
    // The Torrent attribute carries the bare file name, while TorrentFile gives the path starting
    // at the Torrents folder beside the list.
    EXPECT_EQ(text, "Full.torrent");
    EXPECT_TRUE(first.get_attribute_ansi(L"TorrentFile", text));
    EXPECT_EQ(text, "Torrents/Full.torrent");
    EXPECT_TRUE(first.get_attribute_ansi(L"FileOrderList", text));
    EXPECT_EQ(text, "2,0,1");
    // Values at their default, a zero count or a false flag, are left out of the file, and a
    // reader has to take a missing attribute as that default.
    EXPECT_FALSE(torrents->children[1]->get_attribute_ansi(L"DataRubbish", text));
    EXPECT_FALSE(torrents->children[1]->get_attribute_ansi(L"AutoRun", text));
    // A task still waiting for its .torrent is written by its link.
    const xml_node_t& third = *torrents->children[2];
    for (const wchar_t* absent : {L"InfoHashHex", L"Torrent", L"TorrentFile", L"SaveLocation", L"ShowName"}) {
        EXPECT_FALSE(third.get_attribute_ansi(absent, text)) << Core_Common::wide_to_utf8(absent);
    }
    EXPECT_TRUE(third.get_attribute_ansi(L"QmtpUrl", text));
    EXPECT_EQ(text, "qm://bt/abc");

    // Empties the pool so that the three tasks counted next can come only from the file.
    tasks->clear();
    ASSERT_TRUE(tasks->load_task_list(wide(list)));
    ASSERT_EQ(tasks->task_count(), 3u);

    TaskBasic* a = tasks->task_at(0);
    const task_cache_t& back = *a->torrent->cache();
    EXPECT_EQ(back.info_hash, hash_of(1));
    // The full path is back although the file held only a name and a relative path. The detail
    // path keeps the same base name with .xml.
    EXPECT_EQ(back.torrent_path, torrent_folder() + L"/Full.torrent");
    EXPECT_EQ(back.detail_path, torrent_folder() + L"/Full.xml");
    EXPECT_EQ(back.create_date, created);
    EXPECT_EQ(back.save_folder, L"/data/downloads");
    EXPECT_EQ(back.save_name, L"Full");
    EXPECT_EQ(back.description, L"Comment \u4e2d");
    EXPECT_EQ(back.publisher, L"Pub");
    EXPECT_EQ(back.publisher_url, "http://pub.example/x");
    EXPECT_EQ(back.size, 1000u);
    EXPECT_EQ(back.selected_size, 800u);
    EXPECT_EQ(back.bytes_left, 200u);
    EXPECT_EQ(back.uploaded, 5000u);
    EXPECT_EQ(back.downloaded, 900u);
    EXPECT_EQ(back.rubbish, 7u);
    EXPECT_EQ(back.preview_state, 3);
    EXPECT_TRUE(back.stand_alone);
    EXPECT_TRUE(a->vip);
    EXPECT_TRUE(a->auto_run);
    EXPECT_FALSE(a->snap_sent);
    EXPECT_EQ(a->finish_launch, L"/bin/true");
    EXPECT_EQ(a->extra_upload, 42u);
    EXPECT_EQ(a->tags, (std::vector<std::wstring>{L"music", L"new"}));
    EXPECT_TRUE(a->torrent->file_order()->enabled);
    EXPECT_EQ(a->torrent->file_order()->order, (std::vector<std::uint32_t>{2, 0, 1}));

    EXPECT_EQ(tasks->task_at(1)->torrent->cache()->info_hash, hash_of(2));
    EXPECT_FALSE(tasks->task_at(1)->torrent->file_order()->enabled);

    // The link task must come back as a link, without metadata, and with no torrent or detail path
    // made up for it.
    TaskBitTorrent* linked = tasks->task_at(2)->torrent;
    EXPECT_FALSE(linked->has_metadata());
    const Core_BitTorrent::task_link_t& l = linked->cache()->link;
    EXPECT_EQ(l.link, "qm://bt/abc");
    EXPECT_EQ(l.info_hash, hash_of(3));
    EXPECT_EQ(l.torrent_file_url, "http://t.example/a.torrent");
    EXPECT_EQ(l.tiers, (std::vector<std::vector<std::string>>{{"http://a.example/ann", "http://b.example/ann"},
                                                               {"udp://c.example:80/ann"}}));
    EXPECT_EQ(l.display_name, L"Linked");
    EXPECT_EQ(l.size, 4096u);
    EXPECT_TRUE(linked->cache()->torrent_path.empty());
    EXPECT_TRUE(linked->cache()->detail_path.empty());
    // Indexed again: the loaded tasks find each other's duplicates.
    TaskBitTorrent* found = nullptr;
    Core_BitTorrent::task_info_t info;
    // Only the hash is set, so the lookup has nothing else to match the task by.
    info.info_hash = hash_of(2);
    EXPECT_TRUE(tasks->find_task_by_hash(info, found));
    EXPECT_EQ(found, tasks->task_at(1)->torrent);
}

// A save over a list last written on an earlier day keeps that list twice: as the plain .bak and
// under its own date. Later saves on the same day renew only the plain copy.
TEST_F(TaskListFileTest, TheFirstWriteOfADayKeepsADatedBackupOfTheOldList) {
    add_cached(1, L"A");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    const std::string first = read_bytes(list);
    // Makes the list look as if it was written yesterday, which is what triggers the dated copy on
    // the next save.
    age_file(list, 1);

    add_cached(2, L"B");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    // The date in the name is the day the old list was written, not the day of the save.
    const std::string dated = list + "." + local_day(1) + ".bak";
    EXPECT_EQ(read_bytes(dated), first);
    EXPECT_EQ(read_bytes(list + ".bak"), first);
    const std::string second = read_bytes(list);

    // The list now carries today's date: no second dated copy today.
    add_cached(3, L"C");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"Torrents", "tasks.xml", "tasks.xml." + local_day(1) + ".bak", "tasks.xml.bak"}));
    // The plain copy has moved on to the second list, while the dated one still holds the first.
    EXPECT_EQ(read_bytes(list + ".bak"), second);
    EXPECT_EQ(read_bytes(dated), first);
}

// The limit counts dated backups of all lists in the folder together. Eight old ones and one new
// make nine, so the two with the earliest dates go, and here both belong to other.xml. The plain
// .bak and notes.txt neither count nor get removed.
TEST_F(TaskListFileTest, AtMostSevenDatedBackupsRemainAcrossTheFolder) {
    // Eight older backups of two lists; the ninth comes from the write.
    for (const char* name : {"other.xml.20100101.bak", "other.xml.20100102.bak", "tasks.xml.20100103.bak",
                             "tasks.xml.20100104.bak", "tasks.xml.20100105.bak", "tasks.xml.20100106.bak",
                             "tasks.xml.20100107.bak", "tasks.xml.20100108.bak", "notes.txt"}) {
        write_bytes(dir.file(name), "x");
    }
    add_cached(1, L"A");
    // The first save finds no old list and so makes no backup; it only provides the file to be
    // aged.
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    age_file(list, 2);
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"Torrents", "notes.txt", "tasks.xml", "tasks.xml.20100103.bak",
                                        "tasks.xml.20100104.bak", "tasks.xml.20100105.bak", "tasks.xml.20100106.bak",
                                        "tasks.xml.20100107.bak", "tasks.xml.20100108.bak",
                                        "tasks.xml." + local_day(2) + ".bak", "tasks.xml.bak"}));
}

// On a POSIX file system a backslash is an ordinary character in a name, so a listed name must be
// used as one name and not split into folders.
TEST_F(TaskListFileTest, PruningNeverReachesOutOfTheFolderThroughABackslashInAName) {
    // A file in the list's folder whose name holds "..\\" and ends like an
    // old backup: read as a path it would be the backup one folder up.
    const std::string lists = dir.file("lists");
    std::filesystem::create_directory(lists);
    // The file that a misread name would reach: one folder above the one being pruned, with a date
    // old enough to be removed first.
    write_bytes(dir.file("other.xml.20000101.bak"), "victim");
    write_bytes(lists + "/..\\other.xml.20000101.bak", "bait");
    // Eight real backups, one above the limit, so pruning has something to remove.
    for (int day = 1; day <= 8; ++day) write_bytes(lists + "/tasks.xml.2010010" + std::to_string(day) + ".bak", "x");

    prune_task_list_backups(Core_Common::to_path(wide(lists)));

    EXPECT_EQ(read_bytes(dir.file("other.xml.20000101.bak")), "victim");
    // The oddly named file is neither deleted nor counted: seven real backups stay beside it and
    // only the one dated 20100101 goes.
    EXPECT_EQ(read_bytes(lists + "/..\\other.xml.20000101.bak"), "bait");
    // The real backups were pruned to the seven newest.
    EXPECT_EQ(folder_names(lists),
              (std::vector<std::string>{"..\\other.xml.20000101.bak", "tasks.xml.20100102.bak",
                                        "tasks.xml.20100103.bak", "tasks.xml.20100104.bak", "tasks.xml.20100105.bak",
                                        "tasks.xml.20100106.bak", "tasks.xml.20100107.bak", "tasks.xml.20100108.bak"}));
}

// Reading tries the list, then the plain .bak, then dated backups from the newest. A copy counts
// as good only if it parses and has the expected root. Task counts tell which copy was read: one
// task for .bak, two for the complete list.
TEST_F(TaskListFileTest, ADamagedListIsReadFromItsNewestGoodCopy) {
    add_cached(1, L"A");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    add_cached(2, L"B");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));  // .bak holds task A only

    // A crash left half a file: the ".bak" copy stands in for it.
    const std::string whole = read_bytes(list);
    // Cutting the text in half leaves elements unclosed, so it fails to parse rather than loading
    // fewer tasks.
    write_bytes(list, whole.substr(0, whole.size() / 2));
    tasks->clear();
    Core_Common::path_t used;
    xml_node_t root;
    // The last argument reports which file was really read.
    ASSERT_TRUE(read_task_list_file(Core_Common::path_t(wide(list)), root, &used));
    EXPECT_EQ(used.text(), wide(list) + L".bak");
    ASSERT_TRUE(tasks->load_task_list(wide(list)));
    EXPECT_EQ(tasks->task_count(), 1u);

    // Saving over the damaged file keeps the good ".bak".
    const std::string good_bak = read_bytes(list + ".bak");
    // Saving must not copy this broken text over .bak, which at this point is the only good copy.
    write_bytes(list, "<Quillmar><Torrents>");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    EXPECT_EQ(read_bytes(list + ".bak"), good_bak);

    // Both damaged: the newest dated backup is read; then nothing is left.
    write_bytes(list, "not xml");
    write_bytes(list + ".bak", "");
    write_bytes(list + ".20100101.bak", "<Quillmar><Torrents/></Quillmar>");
    // The older dated copy is valid but empty, so finding two tasks proves that the newer one was
    // chosen.
    write_bytes(list + ".20100102.bak", whole);
    tasks->clear();
    ASSERT_TRUE(tasks->load_task_list(wide(list)));
    EXPECT_EQ(tasks->task_count(), 2u);
    // Well-formed XML with another root name: parsing alone is not enough for a file to be
    // accepted as a list.
    write_bytes(list + ".20100101.bak", "<Other/>");
    write_bytes(list + ".20100102.bak", "<Quillmar><Torrents>");
    tasks->clear();
    EXPECT_FALSE(tasks->load_task_list(wide(list)));
    // A failed load leaves the pool empty, with nothing half read.
    EXPECT_EQ(tasks->task_count(), 0u);
}

// A save that cannot be completed must change nothing on disk: the list and its .bak stay byte for
// byte the same and no partial file is left over.
TEST_F(TaskListFileTest, AWriteThatRunsOutOfRoomLeavesTheOldListAndTellsTheCallback) {
    add_cached(1, L"A");
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    // The second save is there to create .bak, so that its survival can be checked too.
    ASSERT_TRUE(tasks->save_task_list(wide(list)));
    const std::string old_list = read_bytes(list);
    const std::string old_bak = read_bytes(list + ".bak");
    // Ten more tasks make the new list larger than the old one, and so well beyond the limit of
    // half its size.
    for (int i = 2; i < 12; ++i) add_cached(static_cast<std::uint8_t>(i), L"Task" + std::to_wstring(i));
    {
        // The limit lives only in this block, so the reads and the reload after it run without it.
        qv_test::FileSizeLimit limit(old_list.size() / 2);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(tasks->save_task_list(wide(list)));
    }
    EXPECT_EQ(read_bytes(list), old_list);
    EXPECT_EQ(read_bytes(list + ".bak"), old_bak);
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"Torrents", "tasks.xml", "tasks.xml.bak"}));
    dispatch();
    // Counted after dispatch() has run the posted calls; one failed save must give exactly one
    // notice.
    EXPECT_EQ(logged("on_task_list_save_failed"), 1u);
    tasks->clear();
    ASSERT_TRUE(tasks->load_task_list(wide(list)));
    // The file still holds the single old task, although the pool held eleven when the save
    // failed.
    EXPECT_EQ(tasks->task_count(), 1u);
}

struct element_case_t {
    const char* name;
    std::string element;
    // Whether the element becomes a task; a refused element gives a count of 0 and not a failed
    // load.
    bool loads;
};

// Puts one element at a time into an otherwise valid list. A bad element is skipped while
// load_list() still returns true, so a single damaged entry cannot make the whole list unreadable.
TEST_F(TaskListFileTest, HostileOrDamagedElementsAreRefusedOrRepaired) {
    const std::string hash = "InfoHashHex='" + hash_of(1).to_hex(false) + "' ";
    // A task needs a usable hash, or a link that comes with an address to fetch the torrent from.
    // A save name has to be a plain name: one with a folder part or steps upward is refused.
    const element_case_t cases[] = {
        {"bare hash", "<Torrent " + hash + "/>", true},
        {"short hash", "<Torrent InfoHashHex='0123456789012345678901234567890123456789a'/>", false},
        {"no hash", "<Torrent Torrent='a.torrent'/>", false},
        {"hash not hex", "<Torrent InfoHashHex='zz23456789012345678901234567890123456789'/>", false},
        {"save name climbs", "<Torrent " + hash + "SaveDirectory='/d' SaveName='../../etc'/>", false},
        {"save name with folder", "<Torrent " + hash + "SaveDirectory='/d' SaveName='a/b'/>", false},
        {"link without hash or address", "<Torrent QmtpUrl='qm://bt/x'/>", false},
        {"link with address", "<Torrent QmtpUrl='qm://bt/x' TorrentFileUrl='http://h/t.torrent'/>", true},
        {"download element", "<Download Url='http://x'/>", false},
        {"emule element", "<eMule/>", false},
        {"other element", "<Thing/>", false},
    };
    for (const element_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "<Quillmar><Torrents>" + c.element + "</Torrents></Quillmar>";
        xml_node_t root;
        ASSERT_TRUE(root.parse_string(text));
        // The count must speak for the current row alone.
        tasks->clear();
        ASSERT_TRUE(tasks->load_list(&root));
        EXPECT_EQ(tasks->task_count(), c.loads ? 1u : 0u);
    }
}

// Numbers that are negative, too large or not numeric are read as 0, and bad entries in the order
// list are dropped: 1,-2,x,0 becomes 1,0. The second element has usable figures, to show that good
// values beside odd ones are kept.
TEST_F(TaskListFileTest, EditedFiguresAndPathsAreReadSafely) {
    const std::string text =
        "<Quillmar><Torrents>"
        "<Torrent InfoHashHex='" + hash_of(1).to_hex(false) + "' Torrent='../../../etc/evil.torrent' "
        "Size='-1' SelectedSize='99999999999999999999999' Left='500' DataUpload='x' PreviewState='7' "
        "PreviewReady='true' FileOrder='true' FileOrderList='1,-2,x,0' HttpUpload='-5'/>"
        "<Torrent InfoHashHex='" + hash_of(2).to_hex(false) + "' Size='100' Left='0' PreviewState='7' "
        "PreviewReady='TRUE' SaveLocation='/data/d/Show' ShowName='Show'/>"
        "</Torrents><TaskList/></Quillmar>";
    xml_node_t root;
    ASSERT_TRUE(root.parse_string(text));
    // Tasks under "TaskList" win over "Torrents": this list is empty.
    ASSERT_TRUE(tasks->load_list(&root));
    EXPECT_EQ(tasks->task_count(), 0u);
    // Renaming the element hides it from the loader, which then falls back to the two tasks under
    // Torrents.
    root.find_child(L"TaskList")->name = L"Unused";
    ASSERT_TRUE(tasks->load_list(&root));
    ASSERT_EQ(tasks->task_count(), 2u);

    TaskBasic* a = tasks->task_at(0);
    const task_cache_t& c = *a->torrent->cache();
    // Only the file name counts: the copy stays inside the torrent folder.
    EXPECT_EQ(c.torrent_path, torrent_folder() + L"/evil.torrent");
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(c.selected_size, 0u);
    EXPECT_EQ(c.uploaded, 0u);
    EXPECT_EQ(c.preview_state, 0);  // ready, but of size 0
    EXPECT_EQ(a->extra_upload, 0u);
    EXPECT_EQ(a->torrent->file_order()->order, (std::vector<std::uint32_t>{1, 0}));
    Core_BitTorrent::task_status_t status;
    a->torrent->get_statistics(status);
    // Left is 500 while the size and the selection were read as 0, so this guards against a
    // division by zero and against a figure outside 0 to 1000.
    EXPECT_GE(status.progress, 0);
    EXPECT_LE(status.progress, 1000);

    const task_cache_t& b = *tasks->task_at(1)->torrent->cache();
    // The saved 7 is not taken over. Being ready with a real size gives 2, and the upper-case TRUE
    // is accepted as well.
    EXPECT_EQ(b.preview_state, 2);
    // With no separate folder and name in the element, SaveLocation is split at its last part:
    // /data/d and Show.
    EXPECT_EQ(b.save_folder, L"/data/d");
    EXPECT_EQ(b.save_name, L"Show");
}

// Of five elements, two are imported, one repeats a hash already in the pool and two fail, one for
// a missing torrent file and one for having no hash. Existing files are never overwritten.
TEST_F(TaskListFileTest, ImportCopiesTheFilesUnderFreeNamesAndCountsDuplicates) {
    qv_test::TempDir source;
    // Its hash, 9, is what makes the third imported element a duplicate.
    add_cached(9, L"Existing");
    // Occupies the natural target name, so the first copy has to become Movie[0] and the second
    // Movie[1].
    write_bytes(dir.file("Torrents/Movie.torrent"), "taken");
    write_bytes(source.file("Movie.torrent"), "torrent bytes");
    write_bytes(source.file("Movie.xml"), "detail bytes");
    // Elements differ by hash but name the same source file, which forces two copies from one
    // original.
    auto element = [](std::uint8_t hash) {
        return "<Torrent InfoHashHex='" + hash_of(hash).to_hex(false) + "' Torrent='Movie.torrent'/>";
    };
    const std::string text = "<Quillmar><Torrents>" + element(1) + element(2) + element(9) +
                             "<Torrent InfoHashHex='" + hash_of(3).to_hex(false) + "' Torrent='Missing.torrent'/>" +
                             "<Torrent/></Torrents></Quillmar>";
    xml_node_t root;
    ASSERT_TRUE(root.parse_string(text));
    DownloadTaskPool::import_counts_t counts;
    ASSERT_TRUE(tasks->import_list(&root, wide(source.path()), counts));
    EXPECT_EQ(counts.imported, 2);
    EXPECT_EQ(counts.duplicates, 1);
    EXPECT_EQ(counts.failed, 2);
    // The task that was there before plus the two imported ones.
    ASSERT_EQ(tasks->task_count(), 3u);
    EXPECT_EQ(read_bytes(dir.file("Torrents/Movie[0].torrent")), "torrent bytes");
    // The detail file takes the same number as its torrent, so that the pair stays together.
    EXPECT_EQ(read_bytes(dir.file("Torrents/Movie[0].xml")), "detail bytes");
    EXPECT_EQ(read_bytes(dir.file("Torrents/Movie[1].torrent")), "torrent bytes");
    EXPECT_EQ(read_bytes(dir.file("Torrents/Movie.torrent")), "taken");
    // The imported tasks load their engines from the copies.
    EXPECT_NE(std::find(log.begin(), log.end(), "set_torrent_path " + dir.file("Torrents/Movie[1].torrent")),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "set_detail_file_path " + dir.file("Torrents/Movie[1].xml")),
              log.end());

    // Without a torrent folder there is nowhere to copy to, so the import is refused as a whole.
    // The counts are reset too: imported goes from 2 back to 0.
    task_manage_settings()->torrent_folder.clear();
    EXPECT_FALSE(tasks->import_list(&root, wide(source.path()), counts));
    EXPECT_EQ(counts.imported, 0);
}

// Reads a link task and writes it out again, to check that values dropped on reading do not return
// and that a simple tracker list keeps its short form.
TEST_F(TaskListFileTest, LinkKeysKeepTheirTiersAndSelection) {
    const std::string text =
        "<Quillmar><Torrents>"
        "<Torrent QmtpUrl='qm://bt/one' QmtpInfoHash='0123456789abcdef0123456789abcdef0123456' "
        "TorrentFileUrl='http://h.example/t.torrent' Tracker='http://t.example/ann' QmtpSelectFile='3,x,5' "
        "QmtpDispName='Shown' QmtpBaseName='Base' QmtpTaskSize='77'/>"
        "</Torrents></Quillmar>";
    xml_node_t root;
    ASSERT_TRUE(root.parse_string(text));
    ASSERT_TRUE(tasks->load_list(&root));
    ASSERT_EQ(tasks->task_count(), 1u);
    const Core_BitTorrent::task_link_t& link = tasks->task_at(0)->torrent->cache()->link;
    // With an address to fetch from, a hash of 39 digits is ignored.
    EXPECT_TRUE(link.info_hash.is_zero());
    // One Tracker attribute becomes a single tier holding a single address.
    EXPECT_EQ(link.tiers, (std::vector<std::vector<std::string>>{{"http://t.example/ann"}}));
    // The entry that is not a number is dropped from 3,x,5 and the rest keep their order.
    EXPECT_EQ(link.selected_files, (std::vector<std::int32_t>{3, 5}));
    EXPECT_EQ(link.trackers_text(), L"http://t.example/ann;");
    EXPECT_EQ(tasks->task_at(0)->display_name(), L"Shown");

    xml_node_t out;
    out.name = L"Quillmar";
    // Saves only the listed indexes. With one task in the pool, 5 is out of range and must be
    // skipped without failing the save.
    ASSERT_TRUE(tasks->save_tasks(out, {5, 0}));
    // Uses at(), which throws if nothing was saved instead of reading past the end.
    const xml_node_t& element = *out.find_child(L"Torrents")->children.at(0);
    std::string value;
    EXPECT_TRUE(element.get_attribute_ansi(L"Tracker", value));
    // A single tracker goes back to the plain attribute, so no TrackerList child is written.
    EXPECT_EQ(value, "http://t.example/ann");
    EXPECT_EQ(element.find_child_const(L"TrackerList"), nullptr);
    // The ignored hash was stored as zero, and a zero hash is not written out.
    EXPECT_FALSE(element.get_attribute_ansi(L"QmtpInfoHash", value));
    EXPECT_FALSE(element.get_attribute_ansi(L"QmtpAutoPlay", value));
    EXPECT_TRUE(element.get_attribute_ansi(L"QmtpSelectFile", value));
    EXPECT_EQ(value, "3,5");
    EXPECT_EQ(out.find_child(L"Torrents")->children.size(), 1u);  // index 5 is past the list
}

// The module's own save takes its target from the settings. Until a path is set it returns false
// and creates no file, even though there is a task to save.
TEST_F(TaskListFileTest, TheModuleWritesTheListOnlyWhereItsPathSays) {
    add_cached(1, L"A");
    EXPECT_FALSE(Core_TaskManage::save_task_list());
    EXPECT_FALSE(std::filesystem::exists(list));
    // The only thing changed between the refused save and the one that works.
    task_manage_settings()->task_list_path = wide(list);
    EXPECT_TRUE(Core_TaskManage::save_task_list());
    xml_node_t root;
    EXPECT_TRUE(root.load_file(wide(list)));
    EXPECT_EQ(root.find_child(L"Torrents")->children.size(), 1u);
}

}  // namespace
