#pragma once
// The network settings of the main window's Options menu: connection type,
// maximum download rate and listening port. OK applies them at once and
// keeps them in the settings files; Cancel changes nothing.
#include <wx/dialog.h>

#include <functional>
#include <string>

class CommonNumberEdit;
class CommonSpinCtrl;
class wxComboBox;
class wxHyperlinkCtrl;

class DialogOptions : public wxDialog {
public:
    static constexpr int dialog_id = 10008;
    static constexpr int help_link_id = 10016;
    static constexpr int max_rate_kb = 500;

    // help_url: where "Option_DownloadMatter" leads (the FAQ page).
    // port_changed: run after the listeners moved to a new port (once the
    // socket thread has reopened them), so the port mapping and the
    // reachability check can follow.
    DialogOptions(wxWindow* parent, const wxString& title, const wxSize& size, const std::wstring& help_url,
                  std::function<void()> port_changed = {});

    // Applies and stores the values, then closes the dialog with wxID_OK;
    // with a new port, once the listeners moved to it.
    void OnOK(wxCommandEvent& event);

    wxComboBox* connection_type() const { return connection_type_; }
    CommonSpinCtrl* download_rate() const { return download_rate_; }
    CommonNumberEdit* listen_port_field() const { return listen_port_; }
    wxHyperlinkCtrl* help_link() const { return help_link_; }

private:
    void close_with_ok();

    wxComboBox* connection_type_ = nullptr;
    CommonSpinCtrl* download_rate_ = nullptr;
    CommonNumberEdit* listen_port_ = nullptr;
    wxHyperlinkCtrl* help_link_ = nullptr;
    std::function<void()> port_changed_;
};
