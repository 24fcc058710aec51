#pragma once
// The program's only window. It shows what the download package describes
// (title, two pictures, an embedded web page), lets the user choose the save
// folder and press Begin, shows the progress of the one download and the
// reachability of the listening port, offers the options, About and language
// menus and a tray icon, and runs the closing sequence (exit reminder,
// clearing or keeping the data, the "aborted" statistics page).
//
// The torrent arrives as EVT_TORRENT_READY and is looked at off the
// window's thread (TorrentOpenLook) before its task is made; the task, its fetch, the
// reachability check and the dialogs are reached through a MainFrameHandler.
#include "app/folder_space_question.h"
#include "app/main_frame_handler.h"
#include "app/payload_info.h"
#include "app/torrent_open_look.h"
#include "app/window_thread_mailbox.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CtrlUrlNavigator;
class wxActiveXEvent;
class wxButton;
class wxGauge;
class wxHyperlinkCtrl;
class wxHyperlinkEvent;
class wxIEHtmlWin;
class wxImageList;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTaskBarIcon;
class wxTextCtrl;

class QuillmarLitFrame : public wxFrame {
public:
    enum : int {
        id_status_link = 10000,
        id_save_folder = 10003,
        id_browse = 10004,
        id_begin = 10006,
        id_install = 10007,
        // Not the toolkit's stock Cancel: GTK sizes a stock button that was
        // given another text anywhere from 85 to 91 pixels wide for
        // "Cancelar", while a plain button's size follows its text.
        id_cancel = 10009,
        id_panel = 10010,
        id_browser = 10012,
        id_window = 10017,
        id_progress_timer = 1000,
        id_close_timer = 1001,
        id_menu_options = 1001,
        id_menu_faq = 1002,
        id_menu_about = 1003,
        id_menu_language_first = 1004,  // 1004..1007: languages 1..4
    };
    enum : int { window_preparing = 0, window_task_open = 1, window_no_torrent = 2 };
    enum : int { reach_unknown = 0, reach_checking = 1, reach_blocked = 2, reach_reachable = 3 };
    // Width of the top picture; the instruction text is fitted to it.
    static constexpr int top_picture_width = 551;
    // Widest the title link gets; a longer title is ellipsised.
    static constexpr int title_link_max_width = 300;

    // Builds the controls, starts the two start-up statistics loads (when a
    // navigator is given) and asks the handler for the torrent.
    QuillmarLitFrame(const payload_info_t& package, std::shared_ptr<MainFrameHandler> handler,
                     CtrlUrlNavigator* navigator);
    // Takes the navigator off the handler stack, saves the download's
    // settings and shuts the task controller down.
    ~QuillmarLitFrame() override;

    void set_reachability_state(int state);
    // True when what it shows changed.
    bool refresh_progress();
    // Begin, the save folder text and the browse button together.
    void enable_task_controls(bool enable);
    // Hides the window and destroys it on the next tick of the close timer.
    void close_later();

    int window_state() const { return window_state_; }
    // Download Now! waits for the look at its folder.
    bool begin_pending() const { return folder_question_->pending(); }
    // The torrent arrived and its opening is not done: its look is not back
    // yet (the window still prepares), or the task waits for the task
    // controller's listeners to open before it is made.
    bool opening_pending() const { return open_look_->pending() || awaiting_listeners_; }
    int reachability_state() const { return reachability_state_; }

    // `format` with the title in place of ${TASK_TITLE}, cut when the text is
    // wider than max_width (as measure gives it): after the title's last
    // whole word that leaves room, then an ellipsis; inside the word, character
    // by character, only when not even its first word fits.
    static std::wstring fit_instruction(const std::wstring& format, const std::wstring& title, int max_width,
                                        const std::function<int(const std::wstring&)>& measure);
    // The progress text: sizes, and the rate while the task runs and has
    // bytes left.
    static std::wstring progress_text(const std::wstring& format, std::int64_t bytes_done, std::int64_t bytes_left,
                                      std::int32_t rate, bool running);

private:
    void create_controls();
    void create_menu_bar();
    void set_control_texts();
    // A button keeps the best size of its earlier text: measured again, each
    // of the three takes its new text's width.
    void measure_buttons_anew();
    void fit_instruction_text();
    void show_title_link();
    // Lays the controls out again after a text changed; the window grows when
    // its contents no longer fit and, with shrink, also takes a smaller size.
    void fit_to_contents(bool shrink);
    void show_state_text();
    void open_picture_link(int which);

    void OnClose(wxCloseEvent& event);
    void OnIconize(wxIconizeEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnBrowseFolder(wxCommandEvent& event);
    void OnBegin(wxCommandEvent& event);
    // Download Now!'s steps once its folder was looked at.
    void begin_in_looked_at_folder(const Core_Common::path_t& folder, const FolderSpaceQuestion::answer_t& answer);
    void OnInstall(wxCommandEvent& event);
    // The box that says no program could show `folder`.
    void tell_folder_not_shown(const Core_Common::path_t& folder);
    void OnCancel(wxCommandEvent& event);
    void OnTaskFinished(wxCommandEvent& event);
    // Tells the user which file or folder and why, in the window's language;
    // Download Now! comes back once the task has stopped.
    void OnDiskFault(wxCommandEvent& event);
    void OnTorrentReady(wxCommandEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnMenu(wxCommandEvent& event);
    void OnLanguage(wxCommandEvent& event);
    void OnDocumentComplete(wxActiveXEvent& event);
    void OnBeforeNavigate(wxActiveXEvent& event);
    void OnHyperlink(wxHyperlinkEvent& event);
    void OnTrayClick(wxEvent& event);

    // The torrent-ready steps once the torrent and the disk were looked at,
    // up to the task controller's start.
    void open_torrent(const std::string& bytes, TorrentOpenLook::answer_t& looked);
    // The rest, once the controller's listeners are open: the task.
    void open_task(const std::string& bytes, TorrentOpenLook::answer_t& looked);
    // The steps of a close that is not vetoed by the exit reminder.
    void finish_close(bool user_close);
    // The task's status is polled every 100 ms; while it stands still with
    // nothing arriving, after each pump of the core instead (the only place
    // it can change), so an idle program is not woken ten times a second.
    void start_progress_polling();
    void stop_progress_polling();
    void stop_waiting_for_core();
    void on_core_activity();

    payload_info_t package_;
    std::shared_ptr<MainFrameHandler> handler_;
    CtrlUrlNavigator* navigator_ = nullptr;
    bool navigator_pushed_ = false;
    // A fault of the disk stops the task: Download Now! is offered again
    // once the task no longer runs.
    bool stopped_by_fault_ = false;

    // Download Now!'s look at its folder.
    std::unique_ptr<FolderSpaceQuestion> folder_question_ = std::make_unique<FolderSpaceQuestion>(*this);
    // The opening's look at the torrent.
    std::unique_ptr<TorrentOpenLook> open_look_ = std::make_unique<TorrentOpenLook>(*this);
    // Brings the desktop opener's failure, seen on the thread that waits for
    // it, back to the window.
    WindowThreadMailbox opener_mailbox_{*this};
    wxTimer progress_timer_;
    // The polls wait for the core's pumps (progress_timer_ stopped).
    bool progress_waits_for_core_ = false;
    wxTimer close_timer_;
    std::unique_ptr<wxTaskBarIcon> tray_icon_;
    std::unique_ptr<wxImageList> status_icons_;
    int reachability_state_ = reach_unknown;
    int window_state_ = window_preparing;
    bool awaiting_listeners_ = false;

    wxPanel* panel_ = nullptr;
    wxStaticBitmap* top_picture_ = nullptr;
    wxIEHtmlWin* browser_ = nullptr;
    wxStaticText* instruction_ = nullptr;
    wxGauge* gauge_ = nullptr;
    wxStaticText* state_text_ = nullptr;
    wxStaticText* progress_text_ = nullptr;
    // What refresh_progress showed last.
    struct shown_progress_t {
        std::int32_t progress = 0;
        std::int64_t bytes_done = 0;
        std::int64_t bytes_left = 0;
        std::int32_t download_rate = 0;
        bool running = false;
        int language = 0;
        bool operator==(const shown_progress_t&) const = default;
    };
    std::optional<shown_progress_t> shown_progress_;
    wxStaticBitmap* status_icon_ = nullptr;
    wxHyperlinkCtrl* status_link_ = nullptr;
    wxStaticBitmap* left_picture_ = nullptr;
    wxStaticText* name_label_ = nullptr;
    wxHyperlinkCtrl* name_link_ = nullptr;
    wxStaticText* folder_label_ = nullptr;
    wxTextCtrl* save_folder_ = nullptr;
    wxButton* browse_ = nullptr;
    wxHyperlinkCtrl* full_version_link_ = nullptr;
    wxButton* begin_ = nullptr;
    wxButton* install_ = nullptr;
    wxButton* cancel_ = nullptr;
};

// The application's top window when it is the main window, else null.
QuillmarLitFrame* get_main_frame();
