// The opening of a torrent of many files in two steps, through the
// production classes: the look, on a thread of its own, decodes the torrent
// and lays its files out (or parses the detail file a run left and lays out
// its file list), and the task made on the calling thread takes those very
// entries over instead of building them again.
#include "app/core_holder.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_manage.h"
#include "app/ctrl_task_setting.h"
#include "app/settings_folders.h"
#include "app/torrent_info_hash.h"
#include "app/torrent_open_look.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/common/bencode.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/network/interface_socket.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "tests/support/event_pump.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Core_BitTorrent::CFileEntry;
using Core_BitTorrent::Storage;

constexpr int file_count = 3000;
constexpr std::int64_t file_length = 1000;
constexpr std::int64_t piece_length = 16384;
constexpr std::int64_t piece_count = (file_count * file_length + piece_length - 1) / piece_length;

// `file_count` files in folders of 100, whole hashes for every piece.
std::string many_files_torrent() {
    std::vector<std::string> files;
    for (int i = 0; i < file_count; ++i) {
        const std::vector<std::string> path = {Core_Common::bencode_string("d" + std::to_string(i / 100)),
                                               Core_Common::bencode_string("f" + std::to_string(i) + ".bin")};
        files.push_back(Core_Common::bencode_dict(
            {{"length", Core_Common::bencode_int(file_length)}, {"path", Core_Common::bencode_list(path)}}));
    }
    const std::map<std::string, std::string> info = {
        {"files", Core_Common::bencode_list(files)},
        {"name", Core_Common::bencode_string("many")},
        {"piece length", Core_Common::bencode_int(piece_length)},
        {"pieces", Core_Common::bencode_string(std::string(static_cast<std::size_t>(piece_count) * 20, 'h'))}};
    return Core_Common::bencode_dict({{"info", Core_Common::bencode_dict(info)}});
}

// A detail file a run left: its file list, tiling the stream or not; with
// `some_unfinished` every third file was left under its unfinished name.
std::string detail_file_text(bool tiles, bool some_unfinished = false) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Quillmar>"
                       "<FileList StandAlone=\"false\" BaseName=\"many\">";
    for (int i = 0; i < file_count; ++i) {
        const std::int64_t start = i * file_length + (!tiles && i == file_count - 1 ? 1 : 0);
        text += "<FileEntry RelativePathName=\"d" + std::to_string(i / 100) + "/f" + std::to_string(i) +
                ".bin\" StartAt=\"" + std::to_string(start) + "\" Size=\"" + std::to_string(file_length) + "\"" +
                (some_unfinished && i % 3 == 0 ? " WithQMExt=\"true\"" : "") + "/>";
    }
    return text + "</FileList></Quillmar>";
}

class TorrentOpenLookTest : public ::testing::Test {
protected:
    void SetUp() override {
        CtrlSettings::create();
        CtrlTaskSetting::create()->set_info_hash(torrent_info_hash_text(torrent));
        CoreHolder::create()->create_manager(false);
        controller = CtrlTaskManage::create();
    }
    void TearDown() override {
        Core_TaskManage::stop_all_tasks();
        CtrlTaskManage::destroy();
        CoreHolder::destroy();
        CtrlTaskSetting::destroy();
        CtrlSettings::destroy();
        Core_Socket::set_configured_listen_port(0);
        std::error_code ec;
        std::filesystem::remove_all(Core_Common::path_to_system(downloads_folder()), ec);
    }

    // The look as the window asks it: on a thread of its own.
    TorrentOpenLook::answer_t look_on_its_thread() { return look_on_its_thread(save.path()); }
    TorrentOpenLook::answer_t look_on_its_thread(const std::string& folder) {
        TorrentOpenLook::request_t request;
        request.torrent_bytes = torrent;
        request.default_folder = Core_Common::utf8_to_wide(folder);
        TorrentOpenLook::answer_t answer;
        std::thread([&] { answer = TorrentOpenLook::look(request); }).join();
        return answer;
    }

    Core_BitTorrent::BitTorrentTask* task() const {
        return controller->wrapper() ? dynamic_cast<Core_BitTorrent::BitTorrentTask*>(controller->wrapper()->engine())
                                     : nullptr;
    }

    std::string torrent = many_files_torrent();
    CtrlTaskManage* controller = nullptr;
    qv_test::TempDir save;
};

// Whichever the look laid out (the torrent's files for a new download, the
// detail file's list for a resumed one, the torrent's again when that list
// does not tile the stream), the task holds those entries, and the
// look's layout is left empty: the calling thread built none of them.
TEST_F(TorrentOpenLookTest, TheTaskTakesOverTheFilesTheLookLaidOut) {
    enum detail_enum { no_detail, tiling_detail, broken_detail };
    struct case_t {
        const char* what;
        detail_enum detail;
        bool resumed;
    };
    const case_t cases[] = {
        {"a new download", no_detail, false},
        {"a download resumed from its detail file", tiling_detail, true},
        {"a detail file whose list does not tile", broken_detail, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string detail_path = Core_Common::wide_to_utf8(
            Core_Common::path_native_string(download_file_path(torrent_info_hash_text(torrent), L"_detail.xml")));
        std::error_code ec;
        std::filesystem::remove(detail_path, ec);
        if (c.detail != no_detail) {
            std::filesystem::create_directories(Core_Common::path_to_system(downloads_folder()));
            qv_test::write_bytes(detail_path, detail_file_text(c.detail == tiling_detail));
        }

        TorrentOpenLook::answer_t answer = look_on_its_thread();
        ASSERT_EQ(answer.fault, Core_BitTorrent::layout_fine);
        opened_torrent_t& opened = answer.task;
        ASSERT_TRUE(opened.torrent.tree);
        EXPECT_EQ(opened.detail_found, c.detail != no_detail);
        EXPECT_EQ(static_cast<bool>(opened.detail.root), c.detail != no_detail);
        // The torrent is laid out only when the detail file does not do it.
        Storage* laid_out = c.resumed ? opened.detail.file_list.get() : opened.torrent.layout.get();
        EXPECT_EQ(static_cast<bool>(opened.torrent.layout), !c.resumed);
        ASSERT_NE(laid_out, nullptr);
        ASSERT_EQ(laid_out->file_count(), static_cast<std::size_t>(file_count));
        std::vector<const CFileEntry*> entries;
        for (std::size_t i = 0; i < laid_out->file_count(); ++i) entries.push_back(&laid_out->file(i));

        const std::weak_ptr<const Core_Common::bencode_tree_t> decoded = opened.torrent.tree;
        ASSERT_TRUE(controller->create_task(torrent, answer.folder, opened));
        EXPECT_EQ(controller->resumed(), c.resumed);
        // The task keeps the look's decoding for the loads of its starts
        // and checks: the torrent is decoded once, on the look's thread.
        opened.torrent.tree.reset();
        EXPECT_FALSE(decoded.expired()) << "the task's start would decode the torrent again";
        ASSERT_NE(task(), nullptr);
        const Storage& files = task()->piece_manage().storage();
        ASSERT_EQ(files.file_count(), entries.size());
        int others = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) others += &files.file(i) != entries[i];
        EXPECT_EQ(others, 0) << "entries built again on the calling thread";
        EXPECT_EQ(laid_out->file_count(), 0u);
        // The task is whole: named, its files in place in the stream and
        // told of the task's settings.
        EXPECT_EQ(files.name(), L"many");
        EXPECT_EQ(files.total_length(), static_cast<std::uint64_t>(file_count * file_length));
        EXPECT_EQ(files.file(file_count - 1).relative_path(), L"d29/f2999.bin");
        EXPECT_EQ(files.file(file_count - 1).offset(), static_cast<std::uint64_t>((file_count - 1) * file_length));
        Core_BitTorrent::task_info_t info;
        controller->wrapper()->get_task_info(info);
        EXPECT_EQ(info.torrent_name, L"many");
        if (!c.resumed) {
            EXPECT_EQ(task()->piece_manage().piece_count(), static_cast<std::uint32_t>(piece_count));
        }

        Core_TaskManage::stop_all_tasks();
        CoreHolder::instance()->delete_manager();
        EXPECT_TRUE(decoded.expired());
        CoreHolder::instance()->create_manager(false);
        controller = CtrlTaskManage::create();
    }
}

// Where a task's files lie: each entry's final path and the path it is
// written under (its unfinished name while it carries one).
using placed_paths_t = std::vector<std::pair<std::wstring, std::wstring>>;

// Every file's final path is made on the look's thread for the folder it
// offers, and the task given that folder keeps them (it places none of its
// entries) with the very paths, unfinished names included, that a task
// placing its files itself gives them: the same task made from a look that
// offered another folder, which then falls back to placing them. For a new
// download and for one resumed from its detail file (whose list leaves
// some files unfinished), with files of a run before on disk.
TEST_F(TorrentOpenLookTest, TheFilesArePlacedOnTheLooksThreadAsTheTaskWouldPlaceThem) {
    const std::string detail_path = Core_Common::wide_to_utf8(
        Core_Common::path_native_string(download_file_path(torrent_info_hash_text(torrent), L"_detail.xml")));
    // One file whole under its final name, one under its unfinished name.
    std::filesystem::create_directories(save.path() + "/many/d0");
    qv_test::write_bytes(save.path() + "/many/d0/f0.bin", std::string(file_length, 'a'));
    qv_test::write_bytes(save.path() + "/many/d0/f1.bin.qm!", std::string(file_length, 'b'));
    qv_test::TempDir elsewhere;

    struct case_t {
        const char* what;
        bool resumed;
        bool folder_changed;  // the task is given another folder than the look offered
    };
    const case_t cases[] = {
        {"a new download in the folder offered", false, false},
        {"a new download in a folder chosen after the look", false, true},
        {"a resumed download in the folder offered", true, false},
        {"a resumed download in a folder chosen after the look", true, true},
    };
    std::map<bool, placed_paths_t> placed_by_look;
    std::map<bool, placed_paths_t> placed_by_task;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove(detail_path, ec);
        if (c.resumed) {
            std::filesystem::create_directories(Core_Common::path_to_system(downloads_folder()));
            qv_test::write_bytes(detail_path, detail_file_text(true, true));
        }

        // The folder the download's settings hold is offered to kept data.
        const std::string offered = c.folder_changed ? elsewhere.path() : save.path();
        CtrlTaskSetting::instance()->set_string(CtrlTaskSetting::key_download_path, Core_Common::utf8_to_wide(offered));
        CtrlTaskSetting::instance()->save();

        TorrentOpenLook::answer_t answer = look_on_its_thread(offered);
        ASSERT_EQ(answer.fault, Core_BitTorrent::layout_fine);
        ASSERT_EQ(answer.folder, Core_Common::utf8_to_wide(offered));
        opened_torrent_t& opened = answer.task;
        Storage* laid_out = c.resumed ? opened.detail.file_list.get() : opened.torrent.layout.get();
        ASSERT_NE(laid_out, nullptr);
        EXPECT_EQ(opened.placed_folder, answer.folder);
        EXPECT_EQ(laid_out->entries_placed(), static_cast<std::uint64_t>(file_count))
            << "the look placed the files";

        const std::wstring folder = Core_Common::utf8_to_wide(save.path());
        ASSERT_TRUE(controller->create_task(torrent, folder, opened));
        EXPECT_EQ(controller->resumed(), c.resumed);
        ASSERT_NE(task(), nullptr);
        const Storage& files = task()->piece_manage().storage();
        ASSERT_EQ(files.file_count(), static_cast<std::size_t>(file_count));
        // The suffixes are decided by the task's first look at the files,
        // on the storage thread.
        ASSERT_TRUE(qv_test::pump_until([&files] { return files.suffixes_decided(); }, 60000));
        EXPECT_EQ(files.entries_placed(), c.folder_changed ? static_cast<std::uint64_t>(file_count) : 0u)
            << (c.folder_changed ? "the task placed the files for the folder chosen"
                                 : "the task placed the files again on its own thread");
        placed_paths_t paths;
        for (std::size_t i = 0; i < files.file_count(); ++i) {
            paths.emplace_back(files.file(i).full_path(), files.file(i).disk_path());
        }
        // The files on disk decided the suffixes: the first one whole, the
        // second unfinished.
        const std::wstring top = Core_Common::path_native_string(Core_Common::path_join(folder, L"many"));
        EXPECT_EQ(paths[0].first, Core_Common::path_native_string(Core_Common::path_join(top, L"d0/f0.bin")));
        EXPECT_EQ(paths[0].second, paths[0].first);
        EXPECT_EQ(paths[1].second, paths[1].first + L".qm!");
        (c.folder_changed ? placed_by_task : placed_by_look)[c.resumed] = std::move(paths);

        Core_TaskManage::stop_all_tasks();
        CoreHolder::instance()->delete_manager();
        CoreHolder::instance()->create_manager(false);
        controller = CtrlTaskManage::create();
    }
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed" : "new");
        const placed_paths_t& by_look = placed_by_look[resumed];
        const placed_paths_t& by_task = placed_by_task[resumed];
        ASSERT_EQ(by_look.size(), by_task.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < by_look.size(); ++i) {
            if (by_look[i] != by_task[i]) {
                if (differing == 0) ADD_FAILURE() << "file " << i << " placed elsewhere";
                ++differing;
            }
        }
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace
