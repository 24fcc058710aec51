/*
 * Shows the connection type, the download limit and the listening port, and applies them on OK.
 * The constructor fills the fields from the settings object and the current port; OnOK writes them
 * back, passes the rate limits to the network layer and, for a new port, has the task controller
 * reopen the listeners. In that case the dialog closes from the controller's callback, otherwise
 * directly; both ways end in close_with_ok.
 */
#include "app/dialog_options.h"

#include "GUI_wxCommon_include/common_number_edit.h"
#include "GUI_wxCommon_include/common_spin_ctrl.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_manage.h"
#include "app/language_table.h"
#include "app/main_window_access.h"
#include "core/network/wire_counters.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

DialogOptions::DialogOptions(wxWindow* parent, const wxString& title, const wxSize& size,
                             const std::wstring& help_url, std::function<void()> port_changed)
    : port_changed_(std::move(port_changed)) {
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, dialog_id, title, wxDefaultPosition, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL,
           "dialog");

    // Without a settings object both values fall back to 0, which shows as LAN and a rate of 0.
    const CtrlSettings* settings = CtrlSettings::instance();
    const std::int64_t type = settings ? settings->get_int64(CtrlSettings::key_connection_type) : 0;
    const std::int64_t speed = settings ? settings->get_int64(CtrlSettings::key_download_speed) : 0;

    // The box names its settings, unless the title above already does in
    // the same words.
    const wxString group_title = language_text(L"Option_GroupSetting");
    auto* group = new wxStaticBoxSizer(wxVERTICAL, this, group_title == title ? wxString() : group_title);
    auto* grid = new wxFlexGridSizer(3, 5, 5);
    const int label_flags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;

    grid->Add(new wxStaticText(group->GetStaticBox(), wxID_ANY, language_text(L"Option_ConnectionType")), 0,
              label_flags);
    const wxString types[] = {"LAN", "ADSL"};
    connection_type_ = new wxComboBox(group->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      wxSize(118, -1), 2, types, wxCB_READONLY);
    // The stored type is the list index: 1 is ADSL, and any other value shows as LAN.
    connection_type_->SetSelection(type == 1 ? 1 : 0);
    grid->Add(connection_type_, 0, wxALIGN_CENTER_VERTICAL);
    grid->AddSpacer(0);

    grid->Add(new wxStaticText(group->GetStaticBox(), wxID_ANY, language_text(L"Option_DownloadMaxRate")), 0,
              label_flags);
    download_rate_ = new CommonSpinCtrl(group->GetStaticBox());
    download_rate_->min_value = 0;
    download_rate_->max_value = max_rate_kb;
    download_rate_->min_text = language_text(L"Option_RateNoLimit");
    // The setting is in bytes per second, the field in units of 1024 bytes. A stored 51200 shows
    // as 50, 1536 is rounded down to 1, and anything above 500 units shows as 500. The minimum is
    // taken in 64 bits, before the cast, so a huge stored value cannot wrap.
    download_rate_->SetValue(static_cast<int>(std::min<std::int64_t>(speed / 1024, max_rate_kb)));
    grid->Add(download_rate_, 0, wxEXPAND);
    grid->Add(new wxStaticText(group->GetStaticBox(), wxID_ANY, language_text(L"kb/s")), 0, wxALIGN_CENTER_VERTICAL);

    grid->Add(new wxStaticText(group->GetStaticBox(), wxID_ANY, language_text(L"Option_ListenPort")), 0, label_flags);
    listen_port_ = new CommonNumberEdit(group->GetStaticBox(), wxEmptyString, wxSize(118, -1), 0);
    // A port is 16 bits: larger numbers are clamped while typing, never cut.
    listen_port_->free_input = false;
    listen_port_->min_value = 0;
    listen_port_->max_value = 65535;
    listen_port_->SetNumber(::listen_port());
    grid->Add(listen_port_, 0, wxALIGN_CENTER_VERTICAL);
    grid->AddSpacer(0);
    group->Add(grid, 0, wxALL, 5);

    help_link_ = new wxHyperlinkCtrl(this, help_link_id, language_text(L"Option_DownloadMatter"), wxString(help_url));
    help_link_->SetToolTip(wxString(help_url));

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Enter presses OK, Escape Cancel.
    auto* ok = new wxButton(this, wxID_OK, language_text(L"OK"));
    ok->SetDefault();
    SetDefaultItem(ok);
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, language_text(L"Cancel")), 0, wxALL, 5);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(group, 0, wxEXPAND | wxALL, 5);
    top->Add(help_link_, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    // Fitting resizes the dialog to what its contents need, so centring has to come after it.
    SetSizerAndFit(top);
    Centre(wxBOTH);
    // The rate is what is changed most; Enter there presses OK (a list
    // box would open its list instead).
    download_rate_->text_field()->SetFocus();

    // OnOK does not skip the event, so the stock OK handling does not close the dialog as well.
    // This lets OnOK keep it open while the listeners move.
    Bind(wxEVT_BUTTON, &DialogOptions::OnOK, this, wxID_OK);
}

void DialogOptions::OnOK(wxCommandEvent&) {
    const int rate_kb = download_rate_->GetValue();
    const int type = connection_type_->GetSelection();
    if (CtrlSettings* settings = CtrlSettings::instance()) {
        settings->set_int64(CtrlSettings::key_connection_type, type);
        // Stored in bytes per second, the unit the constructor divides by 1024 again.
        settings->set_int64(CtrlSettings::key_download_speed, std::int64_t{rate_kb} * 1024);
    }
    if (main_window() != nullptr) {
        // Upload limit first, download limit second, in bytes per second. ADSL with a rate of 50
        // gives 40960 and 51200; LAN with the same rate gives 0 and 51200.
        const std::uint32_t limits[2] = {type == 1 ? CtrlTaskManage::adsl_upload_limit : 0u,
                                         static_cast<std::uint32_t>(rate_kb) * 1024u};
        Core_Wire::set_global_limits(limits);
    }
    const int port = listen_port_->GetNumber();
    // An entry of 0 or the port already in use leaves the listeners alone and goes straight to
    // closing. The range check also keeps the 16-bit cast below from losing anything.
    if (port > 0 && port <= 65535 && port != ::listen_port()) {
        // The new port has to be set before open_listeners, which opens on whatever the listening
        // port is then.
        set_listen_port(static_cast<std::uint16_t>(port));
        // The socket thread moves the listeners. The mapping and the check
        // read the listener's port: they follow once it listens on the new
        // one; the dialog stays until then (a UDP failure's box over it).
        if (CtrlTaskManage* controller = CtrlTaskManage::instance()) {
            // A second press of OK while the reopening is out would run OnOK again; Cancel stays
            // usable.
            if (wxWindow* ok = FindWindow(wxID_OK)) ok->Disable();
            // The dialog may be gone before the answer comes, so it is held by a weak reference,
            // while port_changed is copied and still runs without it.
            controller->open_listeners([self = wxWeakRef<DialogOptions>(this), port_changed = port_changed_] {
                if (port_changed) port_changed();
                if (self) self->close_with_ok();
            });
            return;
        }
        // With no controller there is no reopening to wait for, so the callback runs at once.
        if (port_changed_) port_changed_();
    }
    close_with_ok();
}

void DialogOptions::close_with_ok() {
    // EndModal is valid only while ShowModal is running. A dialog shown modelessly gets the return
    // code and is hidden, not destroyed, so its owner still has to delete it.
    if (IsModal()) {
        EndModal(wxID_OK);
    } else {
        SetReturnCode(wxID_OK);
        Hide();
    }
}
