#include "app/quillmar_lit_frame.h"

#include "GUI_wxCommon_include/iehtmlwin.h"
#include "app/app_log.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_setting.h"
#include "app/ctrl_url_navigator.h"
#include "app/disk_fault_message.h"
#include "app/folder_chooser.h"
#include "app/group_box.h"
#include "app/language_table.h"
#include "app/message_box.h"
#include "app/app_events.h"
#include "app/main_window_access.h"
#include "app/torrent_content_ref_data.h"
#include "app/resource_picture.h"
#include "app/settings_folders.h"
#include "app/web_links.h"
#include "core/bittorrent/task/task_status.h"
#include "core/bittorrent/pieces/torrent_layout_check.h"
#include "core/common/display_format.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/shell_helpers.h"
#include "core/common/string_utils.h"
#include "core/common/system_info.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/iconbndl.h>
#include <wx/imaglist.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cwctype>
#include <system_error>

static_assert(QuillmarLitFrame::id_window == main_window_id, "controllers find the window by its id");

namespace {

constexpr const wchar_t* caption = L"QuillmarVuru";

// The language table's text for a layout fault.
const wchar_t* layout_fault_key(Core_BitTorrent::torrent_layout_fault_enum fault) {
    switch (fault) {
        case Core_BitTorrent::layout_no_files: return L"Prompt_TorrentNoFiles";
        case Core_BitTorrent::layout_piece_length_refused: return L"Prompt_TorrentPieceLength";
        case Core_BitTorrent::layout_piece_count_mismatch: return L"Prompt_TorrentPieceCount";
        case Core_BitTorrent::layout_empty_last_element: return L"Prompt_TorrentEmptyPathElement";
        case Core_BitTorrent::layout_path_too_long: return L"Prompt_TorrentPathTooLong";
        case Core_BitTorrent::layout_fine: break;
    }
    return L"Prompt_BadExecute";
}

// Why a save folder could not be made, in the window's language for the
// reasons a user meets and can put right; the system's words otherwise.
std::wstring folder_error_text(int error) {
    switch (error) {
        case ENOTDIR: return language_text(L"PathError_NotAFolder");
        case EACCES:
        case EPERM: return language_text(L"PathError_NoPermission");
        case EROFS: return language_text(L"PathError_ReadOnly");
        case ENOSPC: return language_text(L"PathError_DiskFull");
        case ELOOP: return language_text(L"PathError_LinkLoop");
        case ENOENT: return language_text(L"PathError_NotFound");
        default: break;
    }
    return Core_Common::utf8_to_wide(std::generic_category().message(error));
}

std::wstring with_title(const wchar_t* key, const std::wstring& title) {
    return Core_Common::replace_all_copy(language_text(key), L"${TASK_TITLE}", title);
}

// Per reachability state: text key, web link and status icon.
struct reach_view_t {
    const wchar_t* key;
    int link;
    int icon;
};
constexpr reach_view_t reach_views[] = {
    {L"Word_QMIP_UNKNOWN", web_link_status_unknown, 6},
    {L"Word_QMIP_DETECTING", web_link_status_checking, 6},
    {L"Word_QMIP_LAN", web_link_status_blocked, 7},
    {L"Word_QMIP_WAN", web_link_status_reachable, 5},
};

const reach_view_t& reach_view(int state) {
    return reach_views[state >= 0 && state < 4 ? state : 0];
}

// A page is an error page when its address is empty (how the browser host
// reports its error pages and its own blank start page) or of the "res"
// scheme.
bool is_error_page(wxActiveXEvent& event) {
    wxVariant& url = event[wxString("url")];
    if (url.GetType() != "string") return false;
    const wxString text = url.GetString();
    if (text.empty()) return true;
    const int colon = text.Find(':');
    return colon != wxNOT_FOUND && text.Left(static_cast<size_t>(colon)).Lower() == "res";
}

class TrayIcon : public wxTaskBarIcon {};

}  // namespace

QuillmarLitFrame* get_main_frame() { return dynamic_cast<QuillmarLitFrame*>(main_window()); }

std::wstring QuillmarLitFrame::fit_instruction(const std::wstring& format, const std::wstring& title, int max_width,
                                               const std::function<int(const std::wstring&)>& measure) {
    const auto with = [&format](const std::wstring& shown) {
        return Core_Common::replace_all_copy(format, L"${TASK_TITLE}", shown);
    };
    std::wstring text = with(title);
    if (title.empty() || measure(text) <= max_width) return text;
    // A cut title ends in an ellipsis, after its last whole word that
    // leaves room for it.
    const std::wstring ellipsis = L"...";
    const auto trimmed = [](std::wstring part) {
        const auto loose = [](wchar_t c) {
            return std::iswspace(static_cast<wint_t>(c)) || std::iswpunct(static_cast<wint_t>(c));
        };
        while (!part.empty() && loose(part.back())) part.pop_back();
        return part;
    };
    for (std::size_t end = title.find_last_of(L' '); end != std::wstring::npos && end > 0;
         end = title.find_last_of(L' ', end - 1)) {
        const std::wstring head = trimmed(title.substr(0, end));
        if (head.empty()) break;
        text = with(head + ellipsis);
        if (measure(text) <= max_width) return text;
    }
    // Not even the first word fits (or the title has no spaces, as in
    // Chinese): it is cut inside, character by character.
    for (std::size_t length = title.size() - 1; length > 0; --length) {
        text = with(title.substr(0, length) + ellipsis);
        if (measure(text) <= max_width) return text;
    }
    return with(ellipsis);
}

std::wstring QuillmarLitFrame::progress_text(const std::wstring& format, std::int64_t bytes_done,
                                             std::int64_t bytes_left, std::int32_t rate, bool running) {
    const auto size_text = [](std::int64_t bytes) {
        return Core_Common::format_size(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
    };
    std::wstring text = Core_Common::replace_all_copy(format, L"${DOWNLOADED_SIZE}", size_text(bytes_done));
    Core_Common::replace_all(text, L"${TOTAL_SIZE}", size_text(bytes_done + bytes_left));
    if (running && bytes_left != 0) {
        const std::wstring rate_text = rate > 0 && rate <= 1024 ? std::to_wstring(rate) + L" B/s"
                                                                : std::to_wstring(rate / 1024) + L" kB/s";
        text += L" (" + rate_text + L")";
    }
    return text;
}

QuillmarLitFrame::QuillmarLitFrame(const payload_info_t& package, std::shared_ptr<MainFrameHandler> handler,
                                   CtrlUrlNavigator* navigator)
    : package_(package),
      handler_(std::move(handler)),
      navigator_(navigator),
      progress_timer_(this, id_progress_timer),
      close_timer_(this, id_close_timer) {
    Create(nullptr, id_window, wxString(with_title(L"Main_Title", package_.title)), wxDefaultPosition,
           wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX, "frame");
    set_title_placeholder(package_.title);
    create_controls();

    wxIconBundle icons;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        if (wxIcon i = app_icon(size); i.IsOk()) icons.AddIcon(i);
    if (!icons.IsEmpty()) SetIcons(icons);
    status_icons_ = std::make_unique<wxImageList>(16, 16, true);
    if (const wxImage strip = resource_image(resource_status_icons, "BITMAP"); strip.IsOk()) {
        const wxBitmap strip_bitmap(strip);
        for (int i = 0; (i + 1) * 16 <= strip_bitmap.GetWidth(); ++i)
            status_icons_->Add(strip_bitmap.GetSubBitmap(wxRect(i * 16, 0, 16, 16)));
    }
    create_menu_bar();

    if (!package_.center_web_url.empty() && browser_) browser_->OpenAddress(wxString(package_.center_web_url));

    install_->Disable();
    progress_text_->Hide();
    enable_task_controls(false);

    std::wstring folder;
    if (CtrlSettings* settings = CtrlSettings::instance()) {
        folder = settings->get_string(CtrlSettings::key_default_download_path);
        if (folder.empty()) folder = settings->get_string_default(CtrlSettings::key_default_download_path);
    }
    if (folder.empty()) folder = default_save_folder();
    save_folder_->ChangeValue(wxString(Core_Common::path_native_string(Core_Common::to_path(folder))));

    Bind(wxEVT_CLOSE_WINDOW, &QuillmarLitFrame::OnClose, this);
    Bind(wxEVT_ICONIZE, &QuillmarLitFrame::OnIconize, this);
    Bind(wxEVT_SIZE, &QuillmarLitFrame::OnSize, this);
    Bind(wxEVT_BUTTON, &QuillmarLitFrame::OnBrowseFolder, this, id_browse);
    Bind(wxEVT_BUTTON, &QuillmarLitFrame::OnBegin, this, id_begin);
    Bind(wxEVT_BUTTON, &QuillmarLitFrame::OnInstall, this, id_install);
    Bind(wxEVT_BUTTON, &QuillmarLitFrame::OnCancel, this, id_cancel);
    Bind(EVT_TASK_FINISHED, &QuillmarLitFrame::OnTaskFinished, this, task_finished_event_id);
    Bind(EVT_TASK_DISK_FAULT, &QuillmarLitFrame::OnDiskFault, this);
    Bind(EVT_TORRENT_READY, &QuillmarLitFrame::OnTorrentReady, this);
    Bind(wxEVT_TIMER, &QuillmarLitFrame::OnTimer, this, id_progress_timer);
    Bind(wxEVT_TIMER, &QuillmarLitFrame::OnTimer, this, id_close_timer);
    Bind(wxEVT_MENU, &QuillmarLitFrame::OnMenu, this, id_menu_options, id_menu_about);
    Bind(wxEVT_MENU, &QuillmarLitFrame::OnLanguage, this, id_menu_language_first, id_menu_language_first + 3);
    Bind(activex_event_tag("DocumentComplete"), &QuillmarLitFrame::OnDocumentComplete, this, id_browser);
    Bind(activex_event_tag("BeforeNavigate2"), &QuillmarLitFrame::OnBeforeNavigate, this, id_browser);
    Bind(wxEVT_HYPERLINK, &QuillmarLitFrame::OnHyperlink, this);

    set_reachability_state(reach_unknown);
    if (navigator_) {
        navigator_->set_window(this);
        navigator_->navigate_program_start();
        navigator_->navigate_client_statistic();
    }
    Layout();
    if (navigator_) {
        // The navigator hears the page-loaded events of its hidden browsers
        // through this window.
        PushEventHandler(navigator_);
        navigator_pushed_ = true;
    }
    window_state_ = window_preparing;
    if (handler_) handler_->acquire_torrent();
}

QuillmarLitFrame::~QuillmarLitFrame() {
    stop_progress_polling();
    close_timer_.Stop();
    if (navigator_pushed_) {
        RemoveEventHandler(navigator_);
        navigator_pushed_ = false;
    }
    if (navigator_ && navigator_->window() == this) navigator_->set_window(nullptr);
    // Written on the settings' thread; the exit waits for it.
    if (CtrlTaskSetting* task_setting = CtrlTaskSetting::instance()) task_setting->save_later();
    CtrlTaskSetting::destroy();
    if (handler_) handler_->close_task_controller();
    if (tray_icon_) tray_icon_->RemoveIcon();
}

void QuillmarLitFrame::create_controls() {
    panel_ = new wxPanel(this, id_panel, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* column = new wxBoxSizer(wxVERTICAL);

    wxImage top = package_.image_top.IsOk() ? package_.image_top : resource_image(resource_top_picture, "JPG");
    top_picture_ = new wxStaticBitmap(panel_, wxID_ANY, top.IsOk() ? wxBitmap(top) : wxBitmap(),
                                      wxDefaultPosition, wxSize(top_picture_width, 153));
    column->Add(top_picture_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);

    browser_ = new wxIEHtmlWin(panel_, id_browser, wxDefaultPosition, wxSize(640, 480));
    browser_->Hide();
    column->Add(browser_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);

    // The sentence takes the width the window has (the pictures and the
    // page set it) and is fitted into it, never the other way round: its
    // own width asks for nothing.
    instruction_ = new wxStaticText(panel_, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                    wxST_NO_AUTORESIZE);
    // Its height is that of its text (in the font the language needs).
    instruction_->SetMinSize(wxSize(1, -1));
    instruction_->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        fit_instruction_text();
    });
    column->Add(instruction_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);

    gauge_ = new wxGauge(panel_, wxID_ANY, 100);
    gauge_->SetValue(0);
    column->Add(gauge_, 0, wxEXPAND | wxALL, 8);

    auto* state_row = new wxBoxSizer(wxHORIZONTAL);
    state_text_ = new wxStaticText(panel_, wxID_ANY, language_text(L"Main_Prefix_Prepare_for_Download"));
    // Resized by the window's layout only when its text needs another size
    // (see refresh_progress), not by itself on every new text.
    progress_text_ = new wxStaticText(panel_, wxID_ANY, language_text(L"Main_DownloadProgress"), wxDefaultPosition,
                                      wxDefaultSize, wxST_NO_AUTORESIZE);
    status_icon_ = new wxStaticBitmap(panel_, wxID_ANY, wxBitmap(16, 16));
    status_link_ = new wxHyperlinkCtrl(panel_, id_status_link, language_text(L"Main_QMIP_DETECTING"), " ");
    state_row->Add(state_text_, 0, wxALIGN_CENTER_VERTICAL);
    // The prefix carries its own space (or a full-width colon) before the
    // sizes.
    state_row->Add(progress_text_, 1, wxALIGN_CENTER_VERTICAL);
    state_row->Add(status_icon_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    state_row->Add(status_link_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    column->Add(state_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    auto* group = new wxStaticBoxSizer(new GroupBox(panel_, wxString()), wxHORIZONTAL);
    wxImage left = package_.image_left.IsOk() ? package_.image_left : resource_image(resource_left_picture, "JPG");
    left_picture_ = new wxStaticBitmap(group->GetStaticBox(), wxID_ANY, left.IsOk() ? wxBitmap(left) : wxBitmap(),
                                       wxDefaultPosition, wxSize(107, 42));
    group->Add(left_picture_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    auto* fields = new wxFlexGridSizer(3, 4, 4);
    fields->AddGrowableCol(1);
    name_label_ = new wxStaticText(group->GetStaticBox(), wxID_ANY, wxString());
    name_link_ = new wxHyperlinkCtrl(group->GetStaticBox(), wxID_ANY, " ",
                                     package_.title_url.empty() ? wxString(" ") : wxString(package_.title_url));
    show_title_link();
    folder_label_ = new wxStaticText(group->GetStaticBox(), wxID_ANY, wxString());
    save_folder_ = new wxTextCtrl(group->GetStaticBox(), id_save_folder, wxString());
    save_folder_->SetMaxLength(255);
    browse_ = new wxButton(group->GetStaticBox(), id_browse, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    full_version_link_ = new wxHyperlinkCtrl(group->GetStaticBox(), wxID_ANY, " ", " ");
    fields->Add(name_label_, 0, wxALIGN_CENTER_VERTICAL);
    fields->Add(name_link_, 0, wxALIGN_CENTER_VERTICAL);
    fields->AddSpacer(0);
    fields->Add(folder_label_, 0, wxALIGN_CENTER_VERTICAL);
    fields->Add(save_folder_, 1, wxEXPAND);
    fields->Add(browse_, 0);
    fields->AddSpacer(0);
    fields->Add(full_version_link_, 0);
    fields->AddSpacer(0);
    group->Add(fields, 1, wxEXPAND | wxALL, 4);
    column->Add(group, 0, wxEXPAND | wxALL, 8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    begin_ = new wxButton(panel_, id_begin, wxString());
    begin_->SetDefault();
    install_ = new wxButton(panel_, id_install, wxString());
    cancel_ = new wxButton(panel_, id_cancel, wxString());
    buttons->AddStretchSpacer();
    buttons->Add(begin_, 0, wxRIGHT, 4);
    buttons->Add(install_, 0, wxRIGHT, 4);
    buttons->Add(cancel_, 0);
    column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    panel_->SetSizer(column);
    set_control_texts();

    // Pictures open their links; the pointer shows they can.
    for (wxStaticBitmap* picture : {top_picture_, left_picture_, status_icon_}) {
        const int which = picture == top_picture_ ? 0 : picture == left_picture_ ? 1 : 2;
        picture->Bind(wxEVT_LEFT_UP, [this, which](wxMouseEvent&) { open_picture_link(which); });
        picture->Bind(wxEVT_ENTER_WINDOW, [picture](wxMouseEvent&) { picture->SetCursor(wxCursor(wxCURSOR_HAND)); });
        picture->Bind(wxEVT_LEAVE_WINDOW, [picture](wxMouseEvent&) { picture->SetCursor(wxNullCursor); });
    }

    auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
    frame_sizer->Add(panel_, 1, wxEXPAND);
    // Fitted, but with no smallest size fixed: another language's shorter
    // texts make the window narrower again.
    SetSizer(frame_sizer);
    Fit();
}

void QuillmarLitFrame::show_title_link() {
    const wxString title(package_.title);
    // A long title is cut as the sentence above cuts it (after its last
    // whole word that fits, then an ellipsis); its tooltip shows all of it.
    const wxHyperlinkCtrl* link = name_link_;
    const wxString shown = wxString(fit_instruction(
        L"${TASK_TITLE}", package_.title, title_link_max_width,
        [link](const std::wstring& text) { return link->GetTextExtent(wxString(text)).GetWidth(); }));
    name_link_->SetLabel(shown.empty() ? wxString(" ") : shown);
    name_link_->SetToolTip(title);
}

void QuillmarLitFrame::fit_to_contents(bool shrink) {
    panel_->Layout();
    // The user cannot resize the window: it takes the size its contents need.
    const wxSize needed = GetSizer() ? GetSizer()->ComputeFittingClientSize(this) : GetClientSize();
    const wxSize now = GetClientSize();
    if (needed.x > now.x || needed.y > now.y) {
        Fit();
    } else if (shrink && needed != now) {
        // The toolkit does not make a window smaller than its controls
        // reach as they are placed now: they are placed in the smaller
        // room first.
        panel_->SetSize(needed);
        panel_->Layout();
        Fit();
    }
}

void QuillmarLitFrame::set_control_texts() {
    name_label_->SetLabelText(language_text(L"Main_Name"));
    folder_label_->SetLabelText(language_text(L"Main_SaveFolder"));
    full_version_link_->SetLabel(language_text(L"Main_DownloadFullVersion"));
    const wxString full_version = wxString(get_web_link(web_link_full_version));
    full_version_link_->SetURL(full_version);
    full_version_link_->SetToolTip(full_version);
    begin_->SetLabel(language_text(L"Main_BeginDownload"));
    install_->SetLabel(language_text(L"Main_Install"));
    cancel_->SetLabel(language_text(L"Cancel"));
    measure_buttons_anew();
    fit_instruction_text();
}

void QuillmarLitFrame::measure_buttons_anew() {
    for (wxButton* button : {begin_, install_, cancel_}) button->InvalidateBestSize();
}

void QuillmarLitFrame::fit_instruction_text() {
    // Measured with the label's own font against the width it was given;
    // before the first layout that is the top picture's.
    const int given = instruction_->GetClientSize().GetWidth();
    const int width = given > 1 ? given : top_picture_width;
    const wxStaticText* label = instruction_;
    const wxString text = wxString(fit_instruction(
        language_text(L"Main_Instruction_Format"), package_.title, width,
        [label](const std::wstring& shown) { return label->GetTextExtent(wxString(shown)).GetWidth(); }));
    if (instruction_->GetLabelText() != text) {
        instruction_->SetLabelText(text);
        // A label that does not resize itself keeps the best size of its
        // first text: the height a taller script needs would be cut off.
        instruction_->InvalidateBestSize();
    }
    // A cut title is shown whole under the pointer.
    if (text != wxString(with_title(L"Main_Instruction_Format", package_.title)))
        instruction_->SetToolTip(wxString(package_.title));
    else
        instruction_->UnsetToolTip();
}

void QuillmarLitFrame::create_menu_bar() {
    auto* bar = new wxMenuBar;
    auto* languages = new wxMenu;
    const int current = get_language_table().language();
    for (int code = LanguageTable::lang_zh_cn; code <= LanguageTable::lang_es_es; ++code) {
        wxMenuItem* item = languages->AppendRadioItem(id_menu_language_first + code - 1,
                                                      wxString(LanguageTable::language_name(code)));
        if (code == current) item->Check(true);
    }
    bar->Append(languages, language_text(L"Menu_Language"));
    auto* options = new wxMenu;
    options->Append(id_menu_options, language_text(L"Menu_NetSetting"));
    bar->Append(options, language_text(L"Menu_Options"));
    auto* help = new wxMenu;
    help->Append(id_menu_faq, language_text(L"Menu_FAQ"));
    help->Append(id_menu_about, language_text(L"Menu_About"));
    bar->Append(help, language_text(L"Menu_Help"));
    wxMenuBar* old = GetMenuBar();
    SetMenuBar(bar);
    delete old;
}

void QuillmarLitFrame::enable_task_controls(bool enable) {
    begin_->Enable(enable);
    save_folder_->Enable(enable);
    browse_->Enable(enable);
}

void QuillmarLitFrame::close_later() {
    Hide();
    close_timer_.Start(100);
}

void QuillmarLitFrame::set_reachability_state(int state) {
    reachability_state_ = state;
    const reach_view_t& view = reach_view(state);
    const wxString link = wxString(get_web_link(view.link));
    if (status_icons_ && view.icon < status_icons_->GetImageCount())
        status_icon_->SetBitmap(status_icons_->GetBitmap(view.icon));
    status_icon_->SetToolTip(link);
    status_link_->SetLabel(language_text(view.key));
    status_link_->SetURL(link.empty() ? wxString(" ") : link);
    status_link_->SetToolTip(link);
    fit_to_contents(true);
    status_icon_->Refresh();
    status_link_->Refresh();
}

bool QuillmarLitFrame::refresh_progress() {
    Core_BitTorrent::task_status_t status;
    bool running = false;
    if (!handler_ || !handler_->read_task_status(status, running)) return false;
    if (stopped_by_fault_ && !running) {
        stopped_by_fault_ = false;
        enable_task_controls(true);
        // Enter presses Download Now! again at once.
        begin_->SetFocus();
    }
    const std::int32_t progress = std::clamp(status.progress, 0, 1000);
    // Ten polls a second mostly find what the last one showed (a finished
    // task for hours): the texts are built only when something they show
    // changed.
    // The rate counts only where the text shows it.
    const bool rate_shown = running && status.bytes_left != 0;
    const shown_progress_t shown{progress,
                                 status.bytes_done,
                                 status.bytes_left,
                                 rate_shown ? status.download_rate : 0,
                                 running,
                                 get_language_table().language()};
    if (shown_progress_ == shown) return false;
    shown_progress_ = shown;
    install_->Enable(progress == 1000);
    // Set only when it moves: the toolkit redraws the bar on every set, ten
    // times a second for a task that has long finished.
    if (gauge_->GetValue() != progress / 10) gauge_->SetValue(progress / 10);
    const wxString text = wxString(progress_text(language_text(L"Main_DownloadProgress"), status.bytes_done,
                                                 status.bytes_left, status.download_rate, running));
    if (progress_text_->GetLabelText() != text) {
        // Ten new texts a second while downloading, nearly all of the size
        // the last one had (digits are of one width): the window is laid
        // out again only when the text's size changed.
        const wxSize before = progress_text_->GetBestSize();
        progress_text_->SetLabelText(text);
        progress_text_->InvalidateBestSize();
        if (progress_text_->GetBestSize() != before) fit_to_contents(false);
    }
    std::wstring title = Core_Common::replace_all_copy(language_text(L"Main_TitleFormat"), L"${PERCENT}",
                                                       Core_Common::format_permille(progress));
    Core_Common::replace_all(title, L"${TASK_TITLE}", package_.title);
    if (GetTitle() != wxString(title)) SetTitle(wxString(title));
    return true;
}

void QuillmarLitFrame::start_progress_polling() {
    stop_waiting_for_core();
    progress_timer_.Start(100);
}

void QuillmarLitFrame::stop_progress_polling() {
    progress_timer_.Stop();
    stop_waiting_for_core();
}

void QuillmarLitFrame::stop_waiting_for_core() {
    if (!progress_waits_for_core_) return;
    progress_waits_for_core_ = false;
    handler_->watch_core_activity({});
}

void QuillmarLitFrame::on_core_activity() {
    // Anything that changed, or data arriving (whose rate then moves with
    // time alone), brings the 100 ms polls back.
    if (refresh_progress() || (shown_progress_ && shown_progress_->download_rate != 0)) start_progress_polling();
}

void QuillmarLitFrame::show_state_text() {
    const wchar_t* key = window_state_ == window_task_open    ? L"Main_Prefix_Download_Size"
                         : window_state_ == window_no_torrent ? L"Prompt_TorrentFile"
                                                              : L"Main_Prefix_Prepare_for_Download";
    state_text_->SetLabelText(language_text(key));
    fit_to_contents(true);
}

void QuillmarLitFrame::open_picture_link(int which) {
    if (which == 0) {
        if (package_.image_top_url.empty()) open_web_link(web_link_top_picture);
        else open_in_browser(package_.image_top_url);
    } else if (which == 1) {
        if (package_.image_left_url.empty()) open_web_link(web_link_left_picture);
        else open_in_browser(package_.image_left_url);
    } else {
        open_web_link(reach_view(reachability_state_).link);
    }
}

void QuillmarLitFrame::OnHyperlink(wxHyperlinkEvent& event) {
    open_in_browser(event.GetURL().ToStdWstring());
}

void QuillmarLitFrame::OnTorrentReady(wxCommandEvent& event) {
    if (window_state_ != window_preparing || open_look_->pending()) return;
    std::string bytes = TorrentContentRefData::bytes_of(event);
    if (bytes.empty()) {
        window_state_ = window_no_torrent;
        show_state_text();
        // Over the window it belongs to, named after the program.
        show_message_box(language_text(L"Prompt_TorrentFile"), caption, wxOK | wxICON_ERROR | wxCENTRE, this);
        return;
    }
    // The torrent and the disk are looked at off the window's thread; the
    // opening goes on with the answer, the window preparing until then.
    TorrentOpenLook::request_t request;
    request.torrent_bytes = bytes;
    if (CtrlSettings* settings = CtrlSettings::instance()) {
        request.default_folder = settings->get_string(CtrlSettings::key_default_download_path);
        request.default_folder_default = settings->get_string_default(CtrlSettings::key_default_download_path);
    }
    open_look_->ask(std::move(request), [this, bytes = std::move(bytes)](TorrentOpenLook::answer_t& answer) {
        window_state_ = window_task_open;
        show_state_text();
        open_torrent(bytes, answer);
    });
}

void QuillmarLitFrame::open_torrent(const std::string& bytes, TorrentOpenLook::answer_t& looked) {
    if (looked.info_hash.empty()) {
        show_message_box(language_text(L"Prompt_BadExecute"), caption, wxOK | wxICON_ERROR, this);
        app_log(L"Fail to open the torrent file");
        return;
    }
    if (looked.another_copy) {
        show_message_box(language_text(L"Prompt_AnotherRunning"), caption, wxOK | wxICON_ERROR, this);
        Close(true);
        app_log(L"Program exit because another program downloading the same task is running simultaneously.");
        return;
    }

    CtrlTaskSetting* task_setting = CtrlTaskSetting::adopt(std::move(looked.settings));
    // A port outside the 16-bit range (an edited file) counts as none chosen.
    const std::int64_t port = task_setting->get_int64(CtrlTaskSetting::key_listen_port);
    if (handler_) handler_->set_listen_port(port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0);

    // The listeners open on the socket thread; the task opens once they
    // have (a port that cannot be opened reported first).
    if (!handler_) {
        open_task(bytes, looked);
        return;
    }
    awaiting_listeners_ = true;
    handler_->open_task_controller(
        [this, bytes, kept = std::make_shared<TorrentOpenLook::answer_t>(std::move(looked))] { open_task(bytes, *kept); });
}

void QuillmarLitFrame::open_task(const std::string& bytes, TorrentOpenLook::answer_t& looked) {
    awaiting_listeners_ = false;
    const std::wstring& folder = looked.folder;
    save_folder_->ChangeValue(wxString(folder));

    // A layout that can never be stored here would start and sit at 0 B:
    // the user is told why instead.
    const Core_BitTorrent::torrent_layout_fault_enum fault = looked.fault;
    if (fault != Core_BitTorrent::layout_fine) {
        show_message_box(language_text(layout_fault_key(fault)), caption, wxOK | wxICON_ERROR, this);
        app_log(L"Fail to open the torrent file: " +
                Core_Common::utf8_to_wide(Core_BitTorrent::torrent_layout_fault_text(fault)) + L".");
        return;
    }
    if (!handler_ || !handler_->create_task(bytes, folder, looked.task)) {
        show_message_box(language_text(L"Prompt_BadExecute"), caption, wxOK | wxICON_ERROR, this);
        app_log(L"Fail to open the torrent file.");
        return;
    }
    app_log(L"Open the torrent file successfully.");
    app_log_owner_blocking_calls(L"after the opening");
    enable_task_controls(true);
    progress_text_->Show();
    refresh_progress();
    // Kept data being checked shows as it is found.
    start_progress_polling();
    // The window takes the size its texts now need, smaller too: the one a
    // switch to this language in the Language menu also gives it, whatever
    // the texts it was first laid out with.
    fit_to_contents(true);
    // Enter presses Download Now! at once.
    begin_->SetFocus();
    handler_->restart_reachability_check();
}

void QuillmarLitFrame::OnBegin(wxCommandEvent&) {
    Core_Common::path_t folder = Core_Common::to_path(save_folder_->GetValue().ToStdWstring());
    Core_Common::path_normalize(folder);
    if (Core_Common::path_is_empty(folder)) {
        show_message_box(language_text(L"Word_EmptySavePath"), caption, wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
        save_folder_->SetFocus();
        return;
    }
    // A relative folder would be taken from the program's working folder,
    // not the one the field shows.
    if (Core_Common::path_root_string(folder).empty()) {
        show_message_box(language_text(L"Prompt_RelativeSavePath"), caption, wxOK | wxICON_EXCLAMATION | wxCENTRE,
                         this);
        save_folder_->SetFocus();
        return;
    }
    // A second press while the folder is being looked at starts nothing more.
    if (folder_question_->pending()) return;
    // A download larger than the free space would stop at a full disk: the
    // user is warned before anything is written and may go on. What its
    // files already hold allocated (a restart of a preallocated download)
    // needs no more room. The folder, the files and the volume are looked
    // at off the window's thread; the start goes on with the answer.
    Core_BitTorrent::task_status_t status;
    bool running = false;
    FolderSpaceQuestion::needed_fn needed;
    if (handler_ && handler_->read_task_status(status, running) && status.bytes_left > 0) {
        needed = [left = static_cast<std::uint64_t>(status.bytes_left),
                  to_allocate = handler_->bytes_to_allocate(Core_Common::path_native_string(folder))] {
            return std::min(left, to_allocate());
        };
    }
    folder_question_->ask(folder, std::move(needed), [this, folder](const FolderSpaceQuestion::answer_t& answer) {
        begin_in_looked_at_folder(folder, answer);
    });
}

void QuillmarLitFrame::begin_in_looked_at_folder(const Core_Common::path_t& folder,
                                                 const FolderSpaceQuestion::answer_t& answer) {
    if (!answer.folder_made) {
        // Why, after the folder it was said about.
        const wxString text = wxString(language_text(L"Prompt_InvalidSavePath")) + "\n\n" +
                              wxString(Core_Common::path_native_string(folder)) + "\n" +
                              wxString(folder_error_text(answer.make_error));
        show_message_box(text, caption, wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
        save_folder_->SetFocus();
        return;
    }
    if (answer.needed > 0 && answer.free_known && answer.needed > answer.free_bytes) {
        std::wstring warning = language_text(L"Prompt_NotEnoughSpace");
        Core_Common::replace_all(warning, L"${SIZE}", Core_Common::format_size(answer.needed));
        Core_Common::replace_all(warning, L"${FREE}", Core_Common::format_size(answer.free_bytes));
        app_log(L"Not enough free space for the download.");
        if (show_message_box(wxString(warning), caption, wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, this) !=
            wxYES) {
            save_folder_->SetFocus();
            return;
        }
    }
    const std::wstring native = Core_Common::path_native_string(folder);
    // Saved at once: a program that is killed or crashes never reaches its
    // exit, and the next start must offer the folder holding the data. The
    // settings' thread writes them, while the task starts.
    if (handler_ && handler_->is_fresh_download() && CtrlSettings::instance()) {
        CtrlSettings::instance()->set_string(CtrlSettings::key_default_download_path, native);
        CtrlSettings::instance()->save_later();
    }
    if (CtrlTaskSetting* task_setting = CtrlTaskSetting::instance()) {
        task_setting->set_string(CtrlTaskSetting::key_download_path, native);
        task_setting->save_later();
    }
    const bool started = handler_ && handler_->start_task(native);
    enable_task_controls(!started);
    start_progress_polling();
    app_log(L"The task start.");
    app_log_owner_blocking_calls(L"at the start");
}

void QuillmarLitFrame::OnInstall(wxCommandEvent&) {
    if (!handler_) return;
    Core_Common::path_t folder = Core_Common::to_path(handler_->task_save_path());
    Core_Common::path_t program;
    for (const std::wstring& file : handler_->task_file_paths()) {
        const Core_Common::path_t path = Core_Common::to_path(file);
        std::wstring extension = Core_Common::path_extension(path);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); });
        if (extension != L".exe") continue;
        // Shown, never run.
        folder = Core_Common::path_parent(path);
        program = Core_Common::to_path(Core_Common::path_file_name(path));
        break;
    }
    // A desktop without a file manager (or without xdg-open) shows nothing;
    // the user is told here rather than on a terminal nobody looks at.
    const auto tell = [this, folder] { tell_folder_not_shown(folder); };
    const bool started = Core_Common::open_folder_select(
        folder, program, !Core_Common::path_is_empty(program),
        [post = opener_mailbox_.poster(), tell] { post(tell); });
    if (!started) tell();
}

void QuillmarLitFrame::tell_folder_not_shown(const Core_Common::path_t& folder) {
    const std::wstring text = Core_Common::replace_all_copy(language_text(L"Prompt_CannotShowFolder"), L"${PATH}",
                                                            Core_Common::path_native_string(folder));
    app_log(L"No program could show the folder: " + text);
    show_message_box(wxString(text), caption, wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
}

void QuillmarLitFrame::OnCancel(wxCommandEvent&) { Close(false); }

void QuillmarLitFrame::OnBrowseFolder(wxCommandEvent&) {
    wxString folder = save_folder_->GetValue();
    if (choose_folder(this, language_text(L"Main_SaveFolder"), folder)) save_folder_->ChangeValue(folder);
}

void QuillmarLitFrame::OnTaskFinished(wxCommandEvent&) {
    if (navigator_) navigator_->navigate_download_finish();
    app_log(L"The task finish downloading.");
    app_log_owner_blocking_calls(L"at the finish");
}

void QuillmarLitFrame::OnDiskFault(wxCommandEvent& event) {
    // One report of the core stands for every file the same work failed
    // on: one box, naming the first and how many more.
    const std::wstring text = disk_fault_message(event.GetInt(), event.GetString().ToStdWstring(),
                                                 static_cast<std::size_t>(event.GetExtraLong()));
    stopped_by_fault_ = true;
    // The progress shows the task stopping, and Download Now! comes back
    // with it.
    start_progress_polling();
    refresh_progress();
    app_log(L"Disk fault shown: " + text);
    show_message_box(wxString(text), caption, wxOK | wxICON_ERROR | wxCENTRE, this);
}

void QuillmarLitFrame::OnTimer(wxTimerEvent& event) {
    if (event.GetId() == id_close_timer) {
        close_timer_.Stop();
        Destroy();
        return;
    }
    // A poll that finds the status as it was, with nothing arriving, is the
    // last until the core pumps again.
    if (!refresh_progress() && shown_progress_ && shown_progress_->download_rate == 0 && handler_ &&
        handler_->watch_core_activity([this] { on_core_activity(); })) {
        progress_timer_.Stop();
        progress_waits_for_core_ = true;
    }
}

void QuillmarLitFrame::OnMenu(wxCommandEvent& event) {
    switch (event.GetId()) {
    case id_menu_options:
        if (handler_) handler_->show_options_dialog(this);
        break;
    case id_menu_faq:
        open_web_link(web_link_faq);
        break;
    case id_menu_about:
        if (handler_) handler_->show_about_dialog(this);
        break;
    default:
        event.Skip();
    }
}

void QuillmarLitFrame::OnLanguage(wxCommandEvent& event) {
    const int code = event.GetId() - id_menu_language_first + 1;
    LanguageTable& table = get_language_table();
    if (code == table.language()) return;
    table.set_language(code);
    set_control_texts();
    status_link_->SetLabel(language_text(reach_view(reachability_state_).key));
    name_link_->Refresh();
    full_version_link_->Refresh();
    if (window_state_ == window_task_open) {
        show_state_text();
        refresh_progress();
    } else {
        SetTitle(wxString(with_title(L"Main_Title", package_.title)));
        show_state_text();
    }
    create_menu_bar();
    fit_to_contents(true);
    // The toolkit measures the new texts and the new menu bar only once it
    // has handled them: the window is fitted again then, measured anew.
    CallAfter([this] {
        measure_buttons_anew();
        fit_to_contents(true);
    });
}

void QuillmarLitFrame::OnDocumentComplete(wxActiveXEvent& event) {
    if (!browser_ || browser_->IsShown() || is_error_page(event) || !browser_->IsPageComplete()) return;
    browser_->Show();
    top_picture_->Hide();
    panel_->Layout();
    Fit();
    status_link_->Refresh();
    status_icon_->Refresh();
}

void QuillmarLitFrame::OnBeforeNavigate(wxActiveXEvent& event) {
    if (is_error_page(event)) event[wxString("cancel")] = true;
}

void QuillmarLitFrame::OnSize(wxSizeEvent& event) {
    event.Skip();
    // The menu bar of another language may be higher or lower (a Chinese
    // font's line is taller): the toolkit learns its height only after the
    // window was fitted, keeps the window's outer size and hands the
    // difference to the client area. Fitted again, the window holds its
    // contents exactly, as it does after a fresh start.
    if (!IsShown() || IsIconized() || !GetSizer()) return;
    if (GetSizer()->ComputeFittingClientSize(this) != GetClientSize())
        CallAfter([this] { fit_to_contents(true); });
}

void QuillmarLitFrame::OnIconize(wxIconizeEvent& event) {
    if (!event.IsIconized()) return;
    // Hidden only when a tray icon is there to bring the window back: a
    // desktop without a tray would leave no way to reach it.
    if (!wxTaskBarIcon::IsAvailable()) return;
    if (!tray_icon_) {
        tray_icon_ = std::make_unique<TrayIcon>();
        tray_icon_->Bind(wxEVT_TASKBAR_LEFT_UP, &QuillmarLitFrame::OnTrayClick, this);
        tray_icon_->Bind(wxEVT_TASKBAR_RIGHT_UP, &QuillmarLitFrame::OnTrayClick, this);
    }
    if (tray_icon_->SetIcon(app_icon(32), wxString())) Hide();
}

void QuillmarLitFrame::OnTrayClick(wxEvent&) {
    if (!IsIconized()) return;
    Iconize(false);
    Show();
    Raise();
    if (tray_icon_) tray_icon_->RemoveIcon();
}

void QuillmarLitFrame::OnClose(wxCloseEvent& event) {
    if (window_state_ == window_preparing && handler_) handler_->cancel_torrent_fetch();
    const bool user_close = event.CanVeto();
    if (user_close && handler_ && handler_->task_unfinished()) {
        Raise();
        const MainFrameHandler::exit_answer_t answer = handler_->show_exit_reminder(this);
        if (!answer.ok) {
            event.Veto();
            return;
        }
        handler_->stop_task();
        stop_progress_polling();
        if (!answer.keep_data) handler_->clear_task_files();
        if (navigator_ && navigator_->navigate_aborted()) {
            // The navigator closes the window again, without a veto, once
            // the page has loaded or its time is up.
            Hide();
            app_log(L"Program exit.");
            return;
        }
    }
    finish_close(user_close);
}

void QuillmarLitFrame::finish_close(bool user_close) {
    if (handler_ && handler_->task_running()) handler_->stop_task();
    if (handler_) handler_->cancel_reachability_check();
    if (user_close) app_log(L"Program exit.");
    close_later();
}
