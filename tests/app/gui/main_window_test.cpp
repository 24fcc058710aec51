// The main window under Xvfb with a fake handler in place of the task
// controller, the torrent fetch, the reachability check and the dialogs.
#include "app/app_events.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_setting.h"
#include "app/ctrl_url_navigator.h"
#include "app/language_table.h"
#include "app/payload_info.h"
#include "app/quillmar_lit_frame.h"
#include "app/settings_folders.h"
#include "app/torrent_content_ref_data.h"
#include "app/torrent_info_hash.h"
#include "app/web_links.h"
#include "GUI_wxCommon_include/iehtmlwin.h"
#include "core/common/display_format.h"
#include "core/common/interface_timer.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/timer_queue.h"
#include "core/common/string_utils.h"
#include "core/network/interface_socket.h"
#include "platform/desktop_shell.h"
#include "platform/named_mutex.h"
#include "tests/app/config_home.h"
#include "tests/app/gui/assert_failure.h"
#include "tests/app/gui/capture_message_box.h"
#include "tests/app/gui/fake_main_frame_handler.h"
#include "tests/app/package_folder.h"
#include "tests/GUI_wxCommon_include/gui/local_http_server.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_contents.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/dirdlg.h>

#include <cerrno>
#include <system_error>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/taskbar.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {


struct box_t {
    wxString message, caption;
    long style = 0;
    qv_test::message_box_labels_t labels;
};

// Runs code that must not show any dialog.
template <class F>
void without_dialog(F code) {
    wxTestingModalHook hook(__FILE__, __LINE__, "without_dialog");
    code();
    hook.CheckUnmetExpectations();
}

class MainWindow : public testing::Test {
protected:
    MainWindow() : home(config.path()) {
        previous_assert_handler = wxSetAssertHandler(qv_test::fail_on_assert);
        get_language_table().set_language(LanguageTable::lang_en_us);
        set_web_link_host(L"127.0.0.1:9");
        CtrlSettings::create();
        CtrlSettings::instance()->set_string(CtrlSettings::key_default_download_path, config.wfile("default"));
        package.title = L"Sample";
        package.title_url = L"http://127.0.0.1:9/title";
    }
    ~MainWindow() override {
        if (frame) {
            frame->Destroy();
            qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 10000);
        }
        CtrlTaskSetting::destroy();
        CtrlSettings::destroy();
        set_web_link_host(L"");
        platform::set_desktop_programs("", "");
        wxSetAssertHandler(previous_assert_handler);
    }

    QuillmarLitFrame* open(CtrlUrlNavigator* navigator = nullptr) {
        frame = new QuillmarLitFrame(package, handler, navigator);
        frame->Show();
        return frame;
    }
    template <class T>
    T* control(int id) const {
        return dynamic_cast<T*>(wxWindow::FindWindowById(id, frame));
    }
    wxButton* begin() const { return control<wxButton>(QuillmarLitFrame::id_begin); }
    wxButton* install() const { return control<wxButton>(QuillmarLitFrame::id_install); }
    wxTextCtrl* folder() const { return control<wxTextCtrl>(QuillmarLitFrame::id_save_folder); }
    wxHyperlinkCtrl* status_link() const { return control<wxHyperlinkCtrl>(QuillmarLitFrame::id_status_link); }
    // A static text of the window whose label starts with the prefix.
    wxStaticText* text_starting(const wxString& prefix) const {
        wxStaticText* found = nullptr;
        visit(frame, [&](wxWindow* w) {
            auto* t = dynamic_cast<wxStaticText*>(w);
            if (!found && t && t->GetLabelText().StartsWith(prefix)) found = t;
        });
        return found;
    }
    wxGauge* gauge() const {
        wxGauge* found = nullptr;
        visit(frame, [&](wxWindow* w) { if (!found) found = dynamic_cast<wxGauge*>(w); });
        return found;
    }
    template <class F>
    static void visit(wxWindow* w, F f) {
        f(w);
        for (wxWindow* child : w->GetChildren()) visit(child, f);
    }

    // Delivers the torrent-ready event (bytes empty: none), answering the
    // message box it must raise. The torrent is looked at off the window's
    // thread: the window's events are pumped until its opening is done.
    box_t deliver_torrent(const std::string& bytes) {
        wxCommandEvent event = torrent_event(bytes);
        box_t box;
        wxTEST_DIALOG(process_torrent_event(event),
                      qv_test::CaptureMessageBox(&box.message, &box.caption, &box.style));
        return box;
    }
    // Delivers one that must not raise any box.
    void deliver_torrent_quietly(const std::string& bytes) {
        wxCommandEvent event = torrent_event(bytes);
        without_dialog([&] { process_torrent_event(event); });
    }
    void process_torrent_event(wxCommandEvent& event) {
        frame->GetEventHandler()->ProcessEvent(event);
        // A window the opening closed (another copy runs) is gone once
        // destroyed.
        EXPECT_TRUE(qv_test::pump_until(
            [&] { return wxTopLevelWindows.Find(frame) == nullptr || !frame->opening_pending(); }, 10000));
    }
    static wxCommandEvent torrent_event(const std::string& bytes) {
        wxCommandEvent event(EVT_TORRENT_READY, 0);
        if (!bytes.empty()) event.SetRefData(new TorrentContentRefData(bytes));
        return event;
    }
    void open_task() {
        deliver_torrent_quietly(qv_test::sample_torrent());
        ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    }
    // Download Now! goes on once its folder was looked at off the window's
    // thread: the click pumps the window's events until then.
    void click(int id) {
        wxCommandEvent event(wxEVT_BUTTON, id);
        frame->GetEventHandler()->ProcessEvent(event);
        EXPECT_TRUE(qv_test::pump_until([&] { return !frame->begin_pending(); }, 10000));
    }
    box_t click_answering_box(int id, int answer = wxID_OK) {
        box_t box;
        wxTEST_DIALOG(click(id),
                      qv_test::CaptureMessageBox(&box.message, &box.caption, &box.style, answer, &box.labels));
        return box;
    }
    bool wait_destroyed() {
        const bool gone = qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 10000);
        if (gone) frame = nullptr;
        return gone;
    }

    wxAssertHandler_t previous_assert_handler = nullptr;
    qv_test::TempDir config;
    qv_test::ScopedConfigHome home;
    payload_info_t package;
    std::shared_ptr<qv_test::FakeMainFrameHandler> handler = std::make_shared<qv_test::FakeMainFrameHandler>();
    QuillmarLitFrame* frame = nullptr;
};

TEST_F(MainWindow, ANewWindowWaitsForItsTorrentWithTheTaskControlsOff) {
    open();
    EXPECT_EQ(frame->GetId(), 10017);
    EXPECT_EQ(frame->GetTitle(), "Sample QuillmarVuru");
    EXPECT_EQ(handler->calls, std::vector<std::string>{"acquire_torrent"});
    EXPECT_EQ(frame->window_state(), QuillmarLitFrame::window_preparing);
    EXPECT_FALSE(begin()->IsEnabled());
    EXPECT_FALSE(folder()->IsEnabled());
    EXPECT_FALSE(control<wxButton>(QuillmarLitFrame::id_browse)->IsEnabled());
    EXPECT_FALSE(install()->IsEnabled());
    EXPECT_EQ(begin()->GetLabel(), "Download Now!");
    EXPECT_EQ(install()->GetLabel(), "Install");
    EXPECT_EQ(control<wxButton>(QuillmarLitFrame::id_cancel)->GetLabel(), "Cancel");
    EXPECT_EQ(folder()->GetValue(), wxString(config.wfile("default")));
    ASSERT_NE(text_starting("Prepare for downloading"), nullptr);
    ASSERT_NE(text_starting("QuillmarVuru is downloading \"Sample\""), nullptr);
    ASSERT_NE(text_starting("Name: "), nullptr);
    ASSERT_NE(text_starting("Save folder:"), nullptr);
    EXPECT_EQ(gauge()->GetValue(), 0);
    // The reachability is unknown until a check runs.
    EXPECT_EQ(frame->reachability_state(), QuillmarLitFrame::reach_unknown);
    EXPECT_EQ(status_link()->GetLabel(), "Unknown");

    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "Language");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Options");
    EXPECT_EQ(bar->GetMenuLabelText(2), "Help");
    EXPECT_TRUE(bar->IsChecked(QuillmarLitFrame::id_menu_language_first + 2));  // English
    EXPECT_EQ(bar->GetLabel(QuillmarLitFrame::id_menu_language_first + 3), wxString(L"Espa\u00f1ol"));
}

TEST_F(MainWindow, WithoutTorrentBytesTheWindowSaysSoAndIgnoresLaterTorrents) {
    open();
    const box_t box = deliver_torrent("");
    EXPECT_EQ(box.message, "Failed to acquire torrent file!");
    // Named after the program, with the error icon, over the window.
    EXPECT_EQ(box.caption, "QuillmarVuru");
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_EQ(frame->window_state(), QuillmarLitFrame::window_no_torrent);
    ASSERT_NE(text_starting("Failed to acquire torrent file!"), nullptr);
    EXPECT_FALSE(begin()->IsEnabled());
    // A late reply changes nothing.
    deliver_torrent_quietly(qv_test::sample_torrent());
    EXPECT_EQ(handler->count("create_task"), 0);
    EXPECT_EQ(frame->window_state(), QuillmarLitFrame::window_no_torrent);
}

TEST_F(MainWindow, TheTorrentOpensTheTaskWithTheDownloadsOwnSettings) {
    const std::wstring hash = torrent_info_hash_text(qv_test::sample_torrent());
    ASSERT_EQ(hash.size(), 40u);
    // An earlier run left this download's port and folder.
    {
        CtrlTaskSetting earlier;
        earlier.set_info_hash(hash);
        earlier.set_int64(CtrlTaskSetting::key_listen_port, 12345);
        earlier.set_string(CtrlTaskSetting::key_download_path, config.wfile("kept"));
        ASSERT_TRUE(earlier.save());
    }
    open();
    open_task();
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"acquire_torrent", "set_listen_port", "open_task_controller",
                                                        "create_task", "restart_reachability_check"}));
    EXPECT_EQ(handler->listen_port, 12345);
    EXPECT_EQ(handler->created_bytes, qv_test::sample_torrent());
    EXPECT_EQ(handler->created_folder, config.wfile("kept"));
    EXPECT_EQ(folder()->GetValue(), wxString(config.wfile("kept")));
    ASSERT_NE(CtrlTaskSetting::instance(), nullptr);
    EXPECT_TRUE(begin()->IsEnabled());
    EXPECT_TRUE(folder()->IsEnabled());
    ASSERT_NE(text_starting("Downloaded: "), nullptr);
    // The progress text shows at once.
    wxStaticText* progress = text_starting("0 B / 0 B");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->IsShown());
}

TEST_F(MainWindow, ASecondCopyWithTheSameTorrentClosesAndAnotherTorrentIsNotAffected) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string old_runtime = runtime ? runtime : "";
    setenv("XDG_RUNTIME_DIR", config.path().c_str(), 1);
    // Torrents of their own: the window takes its lock once per process.
    const std::string first = "d4:infod6:lengthi3e4:name5:1.txt12:piece lengthi16384e6:pieces20:01234567890123456789ee";
    const std::string second = "d4:infod6:lengthi3e4:name5:2.txt12:piece lengthi16384e6:pieces20:01234567890123456789ee";
    {
        // The other copy, holding the first torrent.
        platform::NamedMutex other("QmVuru_" + Core_Common::wide_to_utf8(torrent_info_hash_text(first)));
        ASSERT_FALSE(other.already_held());
        open();
        const box_t box = deliver_torrent(first);
        EXPECT_EQ(box.message, "Another program with the same task is running now!");
        EXPECT_EQ(box.caption, "QuillmarVuru");
        EXPECT_TRUE(box.style & wxICON_ERROR);
        EXPECT_EQ(handler->count("create_task"), 0);
        ASSERT_TRUE(wait_destroyed());
    }
    handler = std::make_shared<qv_test::FakeMainFrameHandler>();
    open();
    deliver_torrent_quietly(second);
    EXPECT_EQ(handler->count("create_task"), 1);
    if (runtime) setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(MainWindow, TorrentsThatCannotBeOpenedAreReported) {
    struct case_t {
        const char* what;
        std::string bytes;
        bool create_result;
        int creates;
        const char* message = "corrupt execute file.";
    };
    const case_t cases[] = {
        {"no torrent", "this is no bencode", true, 0},
        {"no info dictionary", "d8:announce3:abce", true, 0},
        {"task refused", qv_test::sample_torrent(), false, 1},
        // Layouts that can never be stored are refused with their reason.
        {"no files", "d4:infod5:filesle4:name1:a12:piece lengthi16384e6:pieces0:ee", true, 0,
         "This download has no files, so nothing can be saved."},
        {"pieces short of the length",
         "d4:infod6:lengthi100000e4:name1:a12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "ee", true, 0,
         "This download is damaged: its number of pieces does not match its size."},
    };
    for (const case_t& c : cases) {
        handler = std::make_shared<qv_test::FakeMainFrameHandler>();
        handler->create_result = c.create_result;
        open();
        const box_t box = deliver_torrent(c.bytes);
        EXPECT_EQ(box.message, c.message) << c.what;
        EXPECT_EQ(box.caption, "QuillmarVuru") << c.what;
        EXPECT_TRUE(box.style & wxICON_ERROR) << c.what;
        EXPECT_EQ(handler->count("create_task"), c.creates) << c.what;
        EXPECT_FALSE(begin()->IsEnabled()) << c.what;
        EXPECT_TRUE(frame->IsShown()) << c.what;
        frame->Destroy();
        ASSERT_TRUE(wait_destroyed());
    }
}

TEST_F(MainWindow, ProgressTextRateTitleGaugeAndInstallFollowTheTaskState) {
    open();
    open_task();
    struct case_t {
        const char* what;
        std::int32_t progress;
        std::int64_t done, left;
        std::int32_t rate;
        bool running;
        const wchar_t* text;
        const wchar_t* title;
        int gauge;
        bool install;
    };
    const case_t cases[] = {
        {"running, slow", 456, 1536, 1830, 1024, true, L"1.50 KB / 3.28 KB (1024 B/s)",
         L"45.6% - Sample QuillmarVuru", 45, false},
        {"running, a byte more", 456, 1536, 1830, 1025, true, L"1.50 KB / 3.28 KB (1 kB/s)",
         L"45.6% - Sample QuillmarVuru", 45, false},
        {"running, idle", 0, 0, 3 << 20, 0, true, L"0 B / 3 MB (0 kB/s)", L"0.0% - Sample QuillmarVuru", 0, false},
        {"running, fast", 999, 5 << 20, 1, 250000, true, L"5 MB / 5 MB (244 kB/s)", L"99.9% - Sample QuillmarVuru",
         99, false},
        {"stopped", 500, 1024, 1024, 4096, false, L"1 KB / 2 KB", L"50.0% - Sample QuillmarVuru", 50, false},
        {"finished, seeding", 1000, 2048, 0, 4096, true, L"2 KB / 2 KB", L"100% - Sample QuillmarVuru", 100, true},
    };
    for (const case_t& c : cases) {
        handler->status.progress = c.progress;
        handler->status.bytes_done = c.done;
        handler->status.bytes_left = c.left;
        handler->status.download_rate = c.rate;
        handler->running = c.running;
        frame->refresh_progress();
        const wxStaticText* text = text_starting(wxString(c.text));
        EXPECT_NE(text, nullptr) << c.what;
        // The window is laid out again only when a text needs another
        // size; a longer one is never cut.
        if (text) {
            EXPECT_GE(text->GetSize().x, text->GetBestSize().x) << c.what;
        }
        EXPECT_EQ(frame->GetTitle(), wxString(c.title)) << c.what;
        EXPECT_EQ(gauge()->GetValue(), c.gauge) << c.what;
        EXPECT_EQ(install()->IsEnabled(), c.install) << c.what;
    }
    // The text builder alone: a rate shows only while the task runs and has
    // bytes left.
    EXPECT_EQ(QuillmarLitFrame::progress_text(L"${DOWNLOADED_SIZE}/${TOTAL_SIZE}", 1, 0, 5, true), L"1 B/1 B");
}

TEST_F(MainWindow, BeginChecksAndStoresTheFolderThenStartsTheTask) {
    open();
    open_task();
    // An empty folder and one that cannot be made are refused.
    folder()->ChangeValue("");
    box_t box = click_answering_box(QuillmarLitFrame::id_begin);
    EXPECT_EQ(box.message, "The save path cannot be empty.");
    EXPECT_EQ(box.caption, "QuillmarVuru");
    EXPECT_TRUE(box.style & wxICON_EXCLAMATION);
    qv_test::write_bytes(config.file("a-file"), "x");
    folder()->ChangeValue(wxString(config.wfile("a-file/below")));
    box = click_answering_box(QuillmarLitFrame::id_begin);
    // With the folder asked for and the reason: a file stands where a
    // folder on its way must be made.
    EXPECT_EQ(box.message.ToStdString(),
              "Invalid Path!\n\n" + config.file("a-file/below") + "\nA part of the path is a file, not a folder.");
    EXPECT_EQ(handler->count("start_task"), 0);

    // A fresh download also becomes the folder offered next time. Both
    // files are written on the settings' thread: the window's thread (the
    // owner of the main timer queue) neither writes them nor waits for them.
    folder()->ChangeValue(wxString(config.wfile("save/here/")));
    const auto file_writes = [] {
        return Core_Common::owner_blocking_calls("file_t::open") + Core_Common::owner_blocking_calls("file_t::write") +
               Core_Common::owner_blocking_calls("file_t::flush") +
               Core_Common::owner_blocking_calls("BackgroundFileWriter::wait");
    };
    Core_Common::InterfaceTimer timers;
    timers.do_initialize();
    const std::uint64_t writes_before = file_writes();
    without_dialog([&] { click(QuillmarLitFrame::id_begin); });
    EXPECT_EQ(file_writes(), writes_before);
    timers.do_uninitialize();
    SettingsFile::finish_saves();
    CtrlSettings saved_settings;
    ASSERT_TRUE(saved_settings.load());
    EXPECT_EQ(saved_settings.get_string(CtrlSettings::key_default_download_path), config.wfile("save/here"));
    CtrlTaskSetting saved_task;
    saved_task.set_info_hash(torrent_info_hash_text(qv_test::sample_torrent()));
    ASSERT_TRUE(saved_task.load());
    EXPECT_EQ(saved_task.get_string(CtrlTaskSetting::key_download_path), config.wfile("save/here"));
    EXPECT_TRUE(std::filesystem::is_directory(config.file("save/here")));
    EXPECT_EQ(handler->started_folder, config.wfile("save/here"));
    EXPECT_EQ(CtrlTaskSetting::instance()->get_string(CtrlTaskSetting::key_download_path), config.wfile("save/here"));
    EXPECT_EQ(CtrlSettings::instance()->get_string(CtrlSettings::key_default_download_path),
              config.wfile("save/here"));
    EXPECT_FALSE(begin()->IsEnabled());
    EXPECT_FALSE(folder()->IsEnabled());

    // The progress timer runs: the display follows the task by itself.
    handler->status.progress = 250;
    handler->status.bytes_done = 1024;
    handler->status.bytes_left = 3072;
    EXPECT_TRUE(qv_test::pump_until([&] { return frame->GetTitle() == "25.0% - Sample QuillmarVuru"; }, 5000));
}

// A relative folder is refused before anything is made: the data would
// land in the program's working folder while the field shows the folder as
// typed. The refusal and why a folder cannot be made read in the window's
// language.
TEST_F(MainWindow, BeginRefusesARelativeFolderAndSaysWhyInTheWindowsLanguage) {
    open();
    open_task();
    qv_test::write_bytes(config.file("a-file"), "x");
    const std::filesystem::path relative = std::filesystem::current_path() / "relq";
    std::filesystem::remove_all(relative);
    for (int code = LanguageTable::lang_zh_cn; code <= LanguageTable::lang_es_es; ++code) {
        SCOPED_TRACE(code);
        get_language_table().set_language(code);
        for (const wxString typed : {"relq", "relq/sub", "~/Downloads"}) {
            folder()->ChangeValue(typed);
            const box_t box = click_answering_box(QuillmarLitFrame::id_begin);
            EXPECT_EQ(box.message, wxString(language_text(L"Prompt_RelativeSavePath"))) << typed;
            EXPECT_TRUE(box.style & wxICON_EXCLAMATION);
            EXPECT_EQ(folder()->GetValue(), typed);
        }
        EXPECT_FALSE(std::filesystem::exists(relative));

        folder()->ChangeValue(wxString(config.wfile("a-file/below")));
        const box_t box = click_answering_box(QuillmarLitFrame::id_begin);
        EXPECT_EQ(box.message, wxString(language_text(L"Prompt_InvalidSavePath")) + "\n\n" +
                                   wxString(config.wfile("a-file/below")) + "\n" +
                                   wxString(language_text(L"PathError_NotAFolder")));
        if (code != LanguageTable::lang_en_us) {
            EXPECT_EQ(box.message.Find("A part of the path"), wxNOT_FOUND) << box.message;
        }
    }
    EXPECT_EQ(handler->count("start_task"), 0);
    EXPECT_TRUE(begin()->IsEnabled());
}

// A download larger than the free space of its folder is warned about
// before anything is written; the user may still go on.
TEST_F(MainWindow, BeginWarnsOfADownloadLargerThanTheFreeSpace) {
    handler->has_status = true;
    handler->status.bytes_left = std::int64_t{1} << 60;  // an exbibyte
    open();
    open_task();
    folder()->ChangeValue(wxString(config.wfile("save")));
    box_t box = click_answering_box(QuillmarLitFrame::id_begin, wxID_NO);
    EXPECT_TRUE(box.message.StartsWith("The download needs ")) << box.message;
    EXPECT_NE(box.message.Find(" GB, but the save folder has only "), wxNOT_FOUND) << box.message;
    EXPECT_TRUE(box.style & wxICON_WARNING);
    EXPECT_EQ(handler->count("start_task"), 0);
    EXPECT_TRUE(begin()->IsEnabled());
    box = click_answering_box(QuillmarLitFrame::id_begin, wxID_YES);
    EXPECT_EQ(handler->count("start_task"), 1);
    EXPECT_EQ(handler->allocation_folder, config.wfile("save"));

    // A restart whose files already hold their room is not warned about the
    // bytes still to download, only about what is still to be allocated.
    handler->to_allocate = 0;
    without_dialog([&] { click(QuillmarLitFrame::id_begin); });
    EXPECT_EQ(handler->count("start_task"), 2);
    handler->to_allocate = std::uint64_t{1} << 59;
    box = click_answering_box(QuillmarLitFrame::id_begin, wxID_NO);
    // The room still to be allocated is named, not the bytes left.
    EXPECT_TRUE(box.message.StartsWith("The download needs " + Core_Common::format_size(std::uint64_t{1} << 59) + ","))
        << box.message;
    EXPECT_EQ(handler->count("start_task"), 2);
}

// Every button of the program's boxes reads in the window's language (the
// toolkit would name them in its own): an answer-only box and a question.
TEST_F(MainWindow, MessageBoxButtonsReadInTheWindowsLanguage) {
    handler->has_status = true;
    handler->status.bytes_left = std::int64_t{1} << 60;
    open();
    open_task();
    struct case_t {
        int language;
        const char* ok;
        const char* yes;
        const char* no;
    };
    // Each with its access key, in the toolkit's own form ("_" before the key).
    for (const case_t& c : {case_t{LanguageTable::lang_zh_cn, "确定(_O)", "是(_Y)", "否(_N)"},
                            case_t{LanguageTable::lang_zh_tw, "確定(_O)", "是(_Y)", "否(_N)"},
                            case_t{LanguageTable::lang_es_es, "_Aceptar", "_Sí", "_No"},
                            case_t{LanguageTable::lang_en_us, "_OK", "_Yes", "_No"}}) {
        SCOPED_TRACE(c.language);
        get_language_table().set_language(c.language);
        folder()->ChangeValue("");
        box_t box = click_answering_box(QuillmarLitFrame::id_begin);
        EXPECT_EQ(box.message, wxString(language_text(L"Word_EmptySavePath")));
        EXPECT_EQ(box.labels.ok, wxString::FromUTF8(c.ok));
        folder()->ChangeValue(wxString(config.wfile("save")));
        box = click_answering_box(QuillmarLitFrame::id_begin, wxID_NO);
        ASSERT_TRUE(box.style & wxYES_NO);
        EXPECT_EQ(box.labels.yes, wxString::FromUTF8(c.yes));
        EXPECT_EQ(box.labels.no, wxString::FromUTF8(c.no));
    }
    EXPECT_EQ(handler->count("start_task"), 0);
}

// Answers the folder chooser and keeps what its Cancel and accept buttons
// read (empty where the chooser has no such button).
class CaptureFolderChooser : public wxExpectModalBase<wxDirDialog> {
public:
    CaptureFolderChooser(wxString* cancel, wxString* accept) : cancel_(cancel), accept_(accept) {}

protected:
    int OnInvoked(wxDirDialog* dialog) const override {
        *cancel_ = label_of(*dialog, GTK_RESPONSE_CANCEL);
        *accept_ = label_of(*dialog, GTK_RESPONSE_ACCEPT);
        return wxID_CANCEL;
    }

private:
    static wxString label_of(wxDirDialog& dialog, GtkResponseType response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog.GetHandle()), response);
        const gchar* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
        return label ? wxString::FromUTF8(label) : wxString();
    }

    wxString* cancel_;
    wxString* accept_;
};

// The save folder's chooser (the toolkit's own dialog) has its buttons in
// the window's language too, with their access keys.
TEST_F(MainWindow, TheFolderChoosersButtonsReadInTheWindowsLanguage) {
    open();
    open_task();
    ASSERT_TRUE(control<wxButton>(QuillmarLitFrame::id_browse)->IsEnabled());
    folder()->ChangeValue(wxString(config.wfile("")));
    struct case_t {
        int language;
        const char* cancel;
        const char* accept;
    };
    for (const case_t& c : {case_t{LanguageTable::lang_zh_cn, "取消(_C)", "确定(_O)"},
                            case_t{LanguageTable::lang_zh_tw, "取消(_C)", "確定(_O)"},
                            case_t{LanguageTable::lang_es_es, "_Cancelar", "_Aceptar"},
                            case_t{LanguageTable::lang_en_us, "_Cancel", "_OK"}}) {
        SCOPED_TRACE(c.language);
        get_language_table().set_language(c.language);
        wxString cancel, accept;
        wxTEST_DIALOG(click(QuillmarLitFrame::id_browse), CaptureFolderChooser(&cancel, &accept));
        EXPECT_EQ(cancel, wxString::FromUTF8(c.cancel));
        EXPECT_EQ(accept, wxString::FromUTF8(c.accept));
    }
    // Cancelled: the folder typed stays.
    EXPECT_EQ(folder()->GetValue(), wxString(config.wfile("")));
}

// Install on a desktop that cannot show a folder says so in the window, in
// its language: with no opener at all, and with one that fails (xdg-open
// without a program for folders ends with 3 or 4), which is heard of after
// the click.
TEST_F(MainWindow, InstallSaysWhenNoProgramCouldShowTheFolder) {
    qv_test::TempDir temp;
    std::filesystem::create_directories(temp.file("data"));
    handler->save_path = temp.wfile("data");
    open();
    get_language_table().set_language(LanguageTable::lang_zh_cn);
    const wxString expected = wxString(Core_Common::replace_all_copy(language_text(L"Prompt_CannotShowFolder"),
                                                                     L"${PATH}", temp.wfile("data")));
    ASSERT_TRUE(expected.StartsWith(wxString::FromUTF8("没有可以显示该文件夹的程序"))) << expected;
    for (const bool opener_runs : {false, true}) {
        SCOPED_TRACE(opener_runs);
        platform::set_desktop_programs(
            opener_runs ? qv_test::make_recording_program(temp.file("opener"), temp.file("opened"), 4)
                        : temp.file("no-opener-here"),
            "");
        box_t box;
        wxTEST_DIALOG(
            {
                click(QuillmarLitFrame::id_install);
                EXPECT_TRUE(qv_test::pump_until([&] { return !box.message.empty(); }, 10000));
            },
            qv_test::CaptureMessageBox(&box.message, &box.caption, &box.style, wxID_OK, &box.labels));
        EXPECT_EQ(box.message, expected);
        EXPECT_EQ(box.labels.ok, wxString::FromUTF8("确定(_O)"));
        EXPECT_TRUE(box.style & wxICON_EXCLAMATION);
    }
    // The opener that ran was given the folder.
    EXPECT_EQ(qv_test::read_bytes(temp.file("opened")), temp.file("data") + "\n");
}

// A status that stands still with nothing arriving (a finished task's rate
// is not shown) is read again only after the core's pumps; a change or
// arriving data brings the 100 ms polls back.
TEST_F(MainWindow, AStillStatusWaitsForTheCoreInsteadOfPolling) {
    handler->core_watchable = true;
    handler->has_status = true;
    handler->running = true;
    handler->status.progress = 1000;
    handler->status.bytes_done = 2048;
    handler->status.download_rate = 4096;  // not shown for a finished task
    open();
    open_task();
    without_dialog([&] { click(QuillmarLitFrame::id_begin); });
    ASSERT_TRUE(qv_test::pump_until([&] { return static_cast<bool>(handler->core_watcher); }, 5000));
    const int reads = handler->status_reads;
    qv_test::pump_for(400);
    EXPECT_EQ(handler->status_reads, reads);  // no polls meanwhile

    // A pump that changed nothing: one read, still waiting.
    handler->core_watcher();
    EXPECT_EQ(handler->status_reads, reads + 1);
    EXPECT_TRUE(static_cast<bool>(handler->core_watcher));
    // A pump that brought data: shown at once, and the polls run again.
    handler->status.progress = 500;
    handler->status.bytes_left = 2048;
    handler->status.download_rate = 4096;
    handler->core_watcher();
    EXPECT_EQ(frame->GetTitle(), "50.0% - Sample QuillmarVuru");
    EXPECT_FALSE(static_cast<bool>(handler->core_watcher));
    handler->status.progress = 750;
    EXPECT_TRUE(qv_test::pump_until([&] { return frame->GetTitle() == "75.0% - Sample QuillmarVuru"; }, 5000));
    // Without a core to watch the polls never stop.
    handler->core_watchable = false;
    handler->status.download_rate = 0;
    qv_test::pump_for(300);
    const int polled = handler->status_reads;
    qv_test::pump_for(400);
    EXPECT_GT(handler->status_reads, polled);
}

TEST_F(MainWindow, BeginOfAResumedDownloadKeepsTheDefaultFolderAndAFailedStartKeepsTheControls) {
    open();
    open_task();
    handler->fresh = false;
    handler->start_result = false;
    folder()->ChangeValue(wxString(config.wfile("resumed")));
    click(QuillmarLitFrame::id_begin);
    EXPECT_EQ(handler->count("start_task"), 1);
    EXPECT_EQ(CtrlSettings::instance()->get_string(CtrlSettings::key_default_download_path), config.wfile("default"));
    EXPECT_EQ(CtrlTaskSetting::instance()->get_string(CtrlTaskSetting::key_download_path), config.wfile("resumed"));
    EXPECT_TRUE(begin()->IsEnabled());
    EXPECT_TRUE(folder()->IsEnabled());
}

TEST_F(MainWindow, ClosingBeforeTheTorrentArrivedCancelsTheFetchWithoutAReminder) {
    open();
    EXPECT_TRUE(frame->Close(false));
    EXPECT_EQ(handler->count("cancel_torrent_fetch"), 1);
    EXPECT_EQ(handler->count("show_exit_reminder"), 0);
    EXPECT_FALSE(frame->IsShown());
    ASSERT_TRUE(wait_destroyed());
    EXPECT_EQ(handler->count("close_task_controller"), 1);
    EXPECT_EQ(CtrlTaskSetting::instance(), nullptr);
}

TEST_F(MainWindow, ADownloadWithKeptDataIsOfferedItsOwnFolderEvenWhenThatIsTheDefault) {
    const std::wstring hash = torrent_info_hash_text(qv_test::sample_torrent());
    const std::wstring own = default_save_folder();
    {
        CtrlTaskSetting earlier;
        earlier.set_info_hash(hash);
        earlier.set_string(CtrlTaskSetting::key_download_path, own);
        ASSERT_TRUE(earlier.save());
    }
    // The core keeps the state of a download with data beside its settings.
    const std::string detail =
        Core_Common::wide_to_utf8(Core_Common::path_native_string(download_file_path(hash, L"_detail.xml")));
    qv_test::write_bytes(detail, "<BitTorrentTask/>");
    open();
    open_task();
    // Not the folder chosen for new downloads: the data is not there.
    EXPECT_EQ(handler->created_folder, own);
    EXPECT_EQ(folder()->GetValue(), wxString(own));
}

TEST_F(MainWindow, AnUnfinishedTaskAsksBeforeClosing) {
    open();
    open_task();
    // A download without a folder of its own is offered the folder chosen
    // for new downloads.
    EXPECT_EQ(handler->created_folder, config.wfile("default"));
    EXPECT_EQ(folder()->GetValue(), wxString(config.wfile("default")));
    folder()->ChangeValue(wxString(config.wfile("chosen")));
    click(QuillmarLitFrame::id_begin);
    handler->unfinished = true;

    // Anything but OK keeps the window and the task.
    handler->exit_answer = {false, true};
    EXPECT_FALSE(frame->Close(false));
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(handler->count("stop_task"), 0);
    EXPECT_TRUE(handler->running);

    // OK and keep: the task stops, its files stay; without a navigator the
    // window goes at once. The per-download file is saved.
    handler->exit_answer = {true, true};
    EXPECT_TRUE(frame->Close(false));
    EXPECT_EQ(handler->count("show_exit_reminder"), 2);
    EXPECT_EQ(handler->count("stop_task"), 1);
    EXPECT_EQ(handler->count("clear_task_files"), 0);
    EXPECT_EQ(handler->count("cancel_reachability_check"), 1);
    ASSERT_TRUE(wait_destroyed());
    EXPECT_EQ(handler->count("close_task_controller"), 1);
    // The settings' thread writes the file; the program's exit waits for it.
    SettingsFile::finish_saves();
    const std::wstring hash = torrent_info_hash_text(qv_test::sample_torrent());
    CtrlTaskSetting saved;
    saved.set_info_hash(hash);
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(saved.get_string(CtrlTaskSetting::key_download_path), config.wfile("chosen"));
}

TEST_F(MainWindow, ClearingOnCloseDeletesTheFilesAndAFinishedTaskClosesWithoutAsking) {
    open();
    open_task();
    handler->unfinished = true;
    handler->exit_answer = {true, false};
    EXPECT_TRUE(frame->Close(false));
    EXPECT_EQ(handler->count("clear_task_files"), 1);
    ASSERT_TRUE(wait_destroyed());

    handler = std::make_shared<qv_test::FakeMainFrameHandler>();
    open();
    open_task();
    handler->unfinished = false;  // finished or never started
    EXPECT_TRUE(frame->Close(false));
    EXPECT_EQ(handler->count("show_exit_reminder"), 0);
    ASSERT_TRUE(wait_destroyed());
}

TEST_F(MainWindow, MinimisingWithoutATrayKeepsTheWindowReachable) {
    if (wxTaskBarIcon::IsAvailable()) GTEST_SKIP() << "this desktop has a tray";
    open();
    wxIconizeEvent event(frame->GetId(), true);
    event.SetEventObject(frame);
    frame->GetEventHandler()->ProcessEvent(event);
    // Hiding the window would lose it.
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(MainWindow, TheLanguageMenuSwitchesEveryText) {
    open();
    const auto choose = [&](int code) {
        wxCommandEvent event(wxEVT_MENU, QuillmarLitFrame::id_menu_language_first + code - 1);
        frame->GetEventHandler()->ProcessEvent(event);
    };
    wxMenuBar* before = frame->GetMenuBar();
    ASSERT_EQ(get_language_table().language(), LanguageTable::lang_en_us);
    choose(LanguageTable::lang_en_us);  // the language in use: nothing changes
    EXPECT_EQ(frame->GetMenuBar(), before);

    choose(LanguageTable::lang_es_es);
    ASSERT_EQ(get_language_table().language(), LanguageTable::lang_es_es);
    const wxString spanish_begin(language_text(L"Main_BeginDownload"));
    EXPECT_NE(spanish_begin, "Download Now!");
    EXPECT_EQ(begin()->GetLabel(), spanish_begin);
    EXPECT_EQ(status_link()->GetLabel(), wxString(language_text(L"Word_QMIP_UNKNOWN")));
    ASSERT_NE(frame->GetMenuBar(), nullptr);
    EXPECT_TRUE(frame->GetMenuBar()->IsChecked(QuillmarLitFrame::id_menu_language_first + 3));
    EXPECT_EQ(frame->GetMenuBar()->GetMenuLabelText(0),
              wxMenuItem::GetLabelText(wxString(language_text(L"Menu_Language"))));

    // With a task open the state text and the progress follow as well.
    open_task();
    choose(LanguageTable::lang_en_us);
    EXPECT_EQ(begin()->GetLabel(), "Download Now!");
    EXPECT_NE(text_starting("Downloaded: "), nullptr);
}

TEST_F(MainWindow, EachReachabilityStateShowsItsTextAndLink) {
    open();
    const struct {
        int state;
        const char* text;
        const char* status;
    } cases[] = {
        {QuillmarLitFrame::reach_unknown, "Unknown", "status=unkown"},
        {QuillmarLitFrame::reach_checking, "Checking", "status=detecting"},
        {QuillmarLitFrame::reach_blocked, "Blocked", "status=lan"},
        {QuillmarLitFrame::reach_reachable, "WAN", "status=wan"},
    };
    for (const auto& c : cases) {
        frame->set_reachability_state(c.state);
        EXPECT_EQ(frame->reachability_state(), c.state);
        EXPECT_EQ(status_link()->GetLabel(), c.text);
        EXPECT_TRUE(status_link()->GetURL().Contains(c.status)) << status_link()->GetURL();
        EXPECT_EQ(status_link()->GetToolTipText(), status_link()->GetURL());
    }
}

TEST_F(MainWindow, MenusAndInstallReachTheirHandlers) {
    qv_test::TempDir temp;
    const std::string opened = temp.file("opened");
    platform::set_desktop_programs(qv_test::make_recording_program(temp.file("opener"), opened), "");
    open();
    for (int id : {QuillmarLitFrame::id_menu_options, QuillmarLitFrame::id_menu_about}) {
        wxCommandEvent event(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(event);
    }
    EXPECT_EQ(handler->count("show_options_dialog"), 1);
    EXPECT_EQ(handler->count("show_about_dialog"), 1);
    wxCommandEvent faq(wxEVT_MENU, QuillmarLitFrame::id_menu_faq);
    frame->GetEventHandler()->ProcessEvent(faq);
    ASSERT_TRUE(qv_test::pump_until([&] { return std::filesystem::exists(opened); }, 10000));
    EXPECT_EQ(qv_test::read_bytes(opened), "http://127.0.0.1:9/client/durezadiziri-faq/?l=en_us\n");
    std::filesystem::remove(opened);

    // Install shows the folder of the first program among the files, or the
    // save folder when there is none; nothing is run.
    std::filesystem::create_directories(temp.file("data/sub"));
    qv_test::write_bytes(temp.file("data/sub/setup.EXE"), "MZ");
    handler->save_path = temp.wfile("data");
    handler->files = {temp.wfile("data/readme.txt")};
    click(QuillmarLitFrame::id_install);
    ASSERT_TRUE(qv_test::pump_until([&] { return std::filesystem::exists(opened); }, 10000));
    EXPECT_EQ(qv_test::read_bytes(opened), temp.file("data") + "\n");
    std::filesystem::remove(opened);
    // The file manager does not answer here: its folder is opened instead.
    platform::set_desktop_programs(temp.file("opener"),
                                   qv_test::make_recording_program(temp.file("dbus"), temp.file("dbus-call"), 1));
    handler->files.push_back(temp.wfile("data/sub/setup.EXE"));
    click(QuillmarLitFrame::id_install);
    ASSERT_TRUE(qv_test::pump_until([&] { return std::filesystem::exists(opened); }, 10000));
    EXPECT_EQ(qv_test::read_bytes(opened), temp.file("data/sub") + "\n");
    EXPECT_NE(qv_test::read_bytes(temp.file("dbus-call")).find("setup.EXE"), std::string::npos);
}

TEST_F(MainWindow, PicturesOpenThePackageLinksOrTheProgramsOwn) {
    qv_test::TempDir temp;
    const std::string opened = temp.file("opened");
    platform::set_desktop_programs(qv_test::make_recording_program(temp.file("opener"), opened), "");
    const auto click_picture = [&](wxStaticBitmap* picture) {
        std::filesystem::remove(opened);
        wxMouseEvent up(wxEVT_LEFT_UP);
        up.SetEventObject(picture);
        picture->GetEventHandler()->ProcessEvent(up);
        EXPECT_TRUE(qv_test::pump_until([&] { return std::filesystem::exists(opened); }, 10000));
        std::string url = qv_test::read_bytes(opened);
        return url.substr(0, url.find('\n'));
    };
    package.image_left_url = L"http://127.0.0.1:9/left";
    open();
    // In creation order: the top picture, the status icon, the left picture.
    std::vector<wxStaticBitmap*> pictures;
    visit(frame, [&](wxWindow* w) {
        if (auto* b = dynamic_cast<wxStaticBitmap*>(w)) pictures.push_back(b);
    });
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(click_picture(pictures[0]), "http://127.0.0.1:9/?refer=quillmarlite&name=Sample");
    EXPECT_EQ(click_picture(pictures[2]), "http://127.0.0.1:9/left");
    Core_Socket::set_configured_listen_port(7001);
    frame->set_reachability_state(QuillmarLitFrame::reach_blocked);
    EXPECT_EQ(click_picture(pictures[1]),
              "http://127.0.0.1:9/client/durezadiziri-status/?v=1.9&l=en_us&item=ip&status=lan&port=7001");
    Core_Socket::set_configured_listen_port(0);
}

TEST_F(MainWindow, InstructionTextCutsTheTitleAtAWordAndEndsItWithAnEllipsis) {
    const auto measure = [](const std::wstring& text) { return static_cast<int>(text.size()) * 10; };
    const std::wstring format = L"get \"${TASK_TITLE}\" now";
    struct case_t {
        const wchar_t* title;
        int width;
        const wchar_t* shown;
    };
    const case_t cases[] = {
        {L"abcdef", 160, L"get \"abcdef\" now"},        // fits whole
        {L"ab cd, ef", 190, L"get \"ab cd, ef\" now"},  // fits whole
        {L"ab cd, ef", 180, L"get \"ab cd...\" now"},   // the last word goes, and the comma before it
        {L"ab cd, ef", 170, L"get \"ab...\" now"},
        {L"abcdef", 140, L"get \"a...\" now"},          // one word: cut inside it
        {L"abcdef", 10, L"get \"...\" now"},            // nothing fits
    };
    for (const case_t& c : cases)
        EXPECT_EQ(QuillmarLitFrame::fit_instruction(format, c.title, c.width, measure), c.shown) << c.width;

    package.title = std::wstring(300, L'W');
    open();
    wxStaticText* instruction = text_starting("QuillmarVuru is downloading");
    ASSERT_NE(instruction, nullptr);
    // Measured with the label's own font against the room it was given.
    EXPECT_LE(instruction->GetTextExtent(instruction->GetLabelText()).GetWidth(), instruction->GetClientSize().x);
    EXPECT_GT(instruction->GetClientSize().x, QuillmarLitFrame::top_picture_width / 2);
    EXPECT_TRUE(instruction->GetLabelText().Contains("...\""));
}

// The embedded page replaces the top picture only once it has really loaded.
TEST_F(MainWindow, TheEmbeddedPageShowsWhenLoadedAndNeverAsAnErrorPage) {
    qv_test::local_http_server server;
    server.add_page("/center", "<html><body>center page</body></html>");
    server.hold("/center");
    package.center_web_url = std::wstring(L"http://127.0.0.1:") + std::to_wstring(server.port()) + L"/center";
    open();
    auto* browser = control<wxIEHtmlWin>(QuillmarLitFrame::id_browser);
    ASSERT_NE(browser, nullptr);
    // The browser's own empty start page ends before the page answers.
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/center") > 0; }, qv_test::load_limit_ms));
    qv_test::pump_for(500);
    EXPECT_FALSE(browser->IsShown());
    server.release("/center");
    ASSERT_TRUE(qv_test::pump_until([&] { return browser->IsShown(); }, qv_test::load_limit_ms));
    frame->Destroy();
    ASSERT_TRUE(wait_destroyed());

    package.center_web_url =
        std::wstring(L"http://127.0.0.1:") + std::to_wstring(qv_test::refused_port()) + L"/gone";
    open();
    browser = control<wxIEHtmlWin>(QuillmarLitFrame::id_browser);
    qv_test::pump_for(3000);
    EXPECT_FALSE(browser->IsShown());
}

}  // namespace
