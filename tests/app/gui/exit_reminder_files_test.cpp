// The program's exit reminder over a real download: the window, its real
// handler and the running core download from aria2 on 127.0.0.1 until the
// window is closed unfinished. "Clear" deletes the downloaded files, the
// detail file and the piece-part file, so that the next start begins from
// zero; "Keep" leaves everything for the next start to resume. A file that
// cannot be deleted is named in the program's log.
#include "app/app_log.h"
#include "app/ctrl_task_manage.h"
#include "app/dialog_exit_reminder.h"
#include "app/gui_quillmar_vuru_app.h"
#include "app/language_table.h"
#include "app/quillmar_lit_frame.h"
#include "app/web_links.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/common/ip_address.h"
#include "core/network/interface_socket.h"
#include "core/common/string_utils.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "tests/app/config_home.h"
#include "tests/app/package_folder.h"
#include "tests/app/gui/assert_failure.h"
#include "tests/app/gui/program_start.h"
#include "tests/app/process_helpers.h"
#include "tests/app/zip_bytes.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/support/aria2_seeder.h"
#include "tests/support/event_pump.h"
#include "tests/support/file_contents.h"
#include "tests/support/file_permissions_enforced.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Answers the exit reminder: the radio button chosen, then OK.
class AnswerExitReminder : public wxExpectModalBase<DialogExitReminder, AnswerExitReminder> {
public:
    explicit AnswerExitReminder(bool keep) : keep_(keep) {}

protected:
    int OnInvoked(DialogExitReminder* dialog) const override {
        wxCommandEvent choice(wxEVT_RADIOBUTTON, keep_ ? DialogExitReminder::reserve_id : DialogExitReminder::clear_id);
        choice.SetEventObject(dialog);
        dialog->GetEventHandler()->ProcessEvent(choice);
        return wxID_OK;
    }

private:
    bool keep_;
};

class ExitReminderFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!qv_test::Aria2Seeder::installed()) GTEST_SKIP() << "aria2c is not installed (scripts/install_deps.sh)";
        setenv("LANG", "en_US.UTF-8", 1);
        for (const char* name : {"LC_ALL", "LANGUAGE", "LC_MESSAGES"}) unsetenv(name);
        get_language_table().set_language(LanguageTable::lang_none);
        set_web_link_host(L"127.0.0.1:9");
        // 3 MiB in 256 KiB pieces, served at 256 KiB/s: unfinished for seconds.
        fs::create_directories(dir_.file("seed/content"));
        qv_test::write_bytes(dir_.file("seed/content/a.bin"), qv_test::random_content(2 * 1048576));
        qv_test::write_bytes(dir_.file("seed/content/b.bin"), qv_test::random_content(1048576 + 12345));
        const auto made = qv_test::run_program({"mktorrent", "-l", "18", "-a", "http://127.0.0.1:1/announce", "-o",
                                                dir_.file("content.torrent"), dir_.file("seed/content")});
        ASSERT_EQ(0, made.status) << made.output;
        torrent_ = qv_test::read_bytes(dir_.file("content.torrent"));
    }
    void TearDown() override {
        // A failed assertion leaves the program running; it is ended here,
        // without its exit reminder, so that the next case starts afresh.
        if (program_open_) {
            for (wxWindow* window : wxTopLevelWindows) window->Destroy();
            end_program();
        }
        Core_Socket::set_configured_listen_port(0);
        set_web_link_host(L"");
        set_app_log(false, "");
    }

    // One run of the program until its task is open; its log is written
    // to the test's folder (app_log_text).
    QuillmarLitFrame* open_program() {
        GUI_QuillmarVuruApp* app = get_app();
        if (app == nullptr || !app->OnInit()) return nullptr;
        program_open_ = true;
        set_app_log(true, dir_.path());
        auto* frame = dynamic_cast<QuillmarLitFrame*>(app->GetTopWindow());
        if (frame == nullptr) return nullptr;
        if (!qv_test::pump_until(
                [frame] {
                    return frame->window_state() == QuillmarLitFrame::window_task_open && !frame->opening_pending();
                },
                20000))
            return nullptr;
        return frame;
    }
    void end_program() {
        EXPECT_TRUE(qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 20000));
        EXPECT_EQ(get_app()->OnExit(), 0);
        program_open_ = false;
    }
    std::string app_log_text() const {
        return fs::exists(dir_.file("QuillmarVuru.log")) ? qv_test::read_bytes(dir_.file("QuillmarVuru.log"))
                                                         : std::string();
    }
    // Opens the program, presses Download Now! into save/ and gives it the
    // seeder, then waits until half a mebibyte is in; the window or null.
    QuillmarLitFrame* download_some(const qv_test::Aria2Seeder& seeder) {
        QuillmarLitFrame* frame = open_program();
        if (frame == nullptr) return nullptr;
        auto* folder = dynamic_cast<wxTextCtrl*>(frame->FindWindow(QuillmarLitFrame::id_save_folder));
        if (folder == nullptr) return nullptr;
        folder->ChangeValue(wxString(dir_.wfile("save")));
        wxCommandEvent begin(wxEVT_BUTTON, QuillmarLitFrame::id_begin);
        frame->GetEventHandler()->ProcessEvent(begin);
        CtrlTaskManage* controller = CtrlTaskManage::instance();
        if (!qv_test::pump_until([controller] { return controller->record()->is_running(); }, 20000)) return nullptr;
        engine_ = dynamic_cast<Core_BitTorrent::BitTorrentTask*>(controller->wrapper()->engine());
        if (engine_ == nullptr || engine_->peer_pool() == nullptr) return nullptr;
        engine_->peer_pool()->peer_put_into_new(
            {Core_Common::ip_from_string("127.0.0.1"), seeder.port(), false, Core_BitTorrent::peer_source_manual});
        if (!qv_test::pump_until([] { return status().bytes_done >= 524288; }, 60000)) {
            ADD_FAILURE() << "connected " << status().connected_peers << ", connecting " << status().connecting_peers
                          << ", known " << status().known_peers << ", seeder's peers " << seeder.connected_peers();
            return nullptr;
        }
        return frame;
    }
    static Core_BitTorrent::task_status_t status() {
        Core_BitTorrent::task_status_t s;
        CtrlTaskManage::instance()->wrapper()->get_statistics(s);
        return s;
    }

    // What a test's runs of the program stand on, for the whole test:
    // failed assertions fail it, the runtime and configuration folders and
    // the download package are its own, and aria2 seeds the torrent at
    // 256 KiB/s, so the download stays unfinished for seconds.
    struct program_ground_t {
        program_ground_t(const qv_test::TempDir& dir, const std::string& torrent)
            : home(dir.file("config")),
              package(qv_test::make_zip({{"defines.xml", qv_test::defines_xml(qv_test::good_defines("Exit Test"))},
                                         {"a.torrent", torrent}})),
              seeder(dir.file("content.torrent"), dir.file("seed"), "256K") {}
        qv_test::AssertsFail asserts_fail;
        qv_test::OwnRuntimeDir runtime;
        qv_test::ScopedConfigHome home;
        qv_test::PackageResource package;
        qv_test::Aria2Seeder seeder;
    };

    qv_test::TempDir dir_;
    std::string torrent_;
    bool program_open_ = false;
    // The task's engine while download_some's run of the program lasts.
    Core_BitTorrent::BitTorrentTask* engine_ = nullptr;
};

TEST_P(ExitReminderFiles, ClosingAnUnfinishedDownloadKeepsOrClearsItsFiles) {
    const bool keep = GetParam();
    const program_ground_t ground(dir_, torrent_);
    const qv_test::Aria2Seeder& seeder = ground.seeder;
    ASSERT_TRUE(seeder.running());

    QuillmarLitFrame* frame = download_some(seeder);
    ASSERT_NE(frame, nullptr);
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    EXPECT_LT(status().progress_all, 1000) << "the seeder's limit keeps the download unfinished";
    // The task counts the one peer the seeder counts, and lists it.
    EXPECT_EQ(1, status().connected_peers);
    EXPECT_EQ(1, status().connected_seeds);
    EXPECT_EQ(1, seeder.connected_peers());
    std::vector<Core_BitTorrent::peer_info_t> peers;
    controller->wrapper()->get_connected_peers(peers);
    ASSERT_EQ(1u, peers.size());
    EXPECT_EQ(seeder.port(), peers[0].port);
    EXPECT_FALSE(peers[0].client.empty());
    EXPECT_EQ(0u, peers[0].peer_id.rfind("41322d", 0)) << "aria2's id begins \"A2-\": " << peers[0].peer_id;

    const fs::path data = dir_.file("save/content");
    const std::string detail = Core_Common::wide_to_utf8(engine_->detail_file_path());
    const std::string piece_part = Core_Common::wide_to_utf8(engine_->piece_part_path());
    wxTEST_DIALOG(frame->Close(), AnswerExitReminder(keep));
    end_program();
    EXPECT_EQ(app_log_text().find("could not be deleted"), std::string::npos) << app_log_text();

    if (keep) {
        EXPECT_TRUE(fs::exists(data));
        EXPECT_TRUE(fs::exists(detail));
    } else {
        EXPECT_FALSE(fs::exists(data)) << "no file of the torrent is left";
        EXPECT_FALSE(fs::exists(detail));
        EXPECT_FALSE(fs::exists(piece_part));
        EXPECT_TRUE(fs::exists(dir_.file("save")));
    }

    // The next start of the download resumes, or begins from zero.
    frame = open_program();
    ASSERT_NE(frame, nullptr);
    if (keep) {
        EXPECT_GE(status().bytes_done, 524288);
        EXPECT_FALSE(CtrlTaskManage::instance()->is_fresh_download());
    } else {
        EXPECT_EQ(0, status().bytes_done);
        EXPECT_TRUE(CtrlTaskManage::instance()->is_fresh_download());
    }
    frame->Close();
    end_program();
}

// Clearing at the exit with a file of the download that cannot go (its
// folder read-only, and the window's thread held to permissions even as
// root): the deletion runs at once, after the task's work still queued, so
// its failure reaches the program's log, while what could go still goes.
TEST_F(ExitReminderFiles, AFileThatCannotBeClearedIsNamedInTheProgramsLog) {
    const program_ground_t ground(dir_, torrent_);
    const qv_test::Aria2Seeder& seeder = ground.seeder;
    ASSERT_TRUE(seeder.running());
    QuillmarLitFrame* frame = download_some(seeder);
    ASSERT_NE(frame, nullptr);
    EXPECT_LT(status().progress_all, 1000) << "the seeder's limit keeps the download unfinished";

    const fs::path data = dir_.file("save/content");
    const std::string detail = Core_Common::wide_to_utf8(engine_->detail_file_path());
    ASSERT_EQ(0, ::chmod(data.c_str(), 0555));
    {
        qv_test::FilePermissionsEnforced enforced;
        ASSERT_TRUE(enforced.enforced());
        wxTEST_DIALOG(frame->Close(), AnswerExitReminder(false));
    }
    ::chmod(data.c_str(), 0755);
    end_program();

    EXPECT_NE(app_log_text().find("Some files of the download could not be deleted; the task's log names them."),
              std::string::npos)
        << app_log_text();
    EXPECT_TRUE(fs::exists(data) && !fs::is_empty(data)) << "the files in the read-only folder stay";
    EXPECT_FALSE(fs::exists(detail)) << "what could go went";
}

INSTANTIATE_TEST_SUITE_P(KeepOrClear, ExitReminderFiles, ::testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Keep" : "Clear"; });

}  // namespace
