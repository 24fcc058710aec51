#pragma once
// Answers the next message box (with OK unless told otherwise) and keeps
// what it said.
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace qv_test {

class CaptureMessageBox : public wxExpectModalBase<wxMessageDialog> {
public:
    CaptureMessageBox(wxString* message, wxString* caption, long* style, int answer = wxID_OK)
        : message_(message), caption_(caption), style_(style), answer_(answer) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *message_ = dialog->GetMessage();
        *caption_ = dialog->GetTitle();
        *style_ = dialog->GetMessageDialogStyle();
        return answer_;
    }

private:
    wxString* message_;
    wxString* caption_;
    long* style_;
    int answer_;
};

}  // namespace qv_test
