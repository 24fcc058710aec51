#pragma once
// Answers the next message box (with OK unless told otherwise) and keeps
// what it said, and with `labels` what its buttons read.
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace qv_test {

// The texts of a box's buttons as the box shows them (the toolkit's own
// words where the program set none).
struct message_box_labels_t {
    wxString ok, cancel, yes, no;
};

class CaptureMessageBox : public wxExpectModalBase<wxMessageDialog> {
public:
    CaptureMessageBox(wxString* message, wxString* caption, long* style, int answer = wxID_OK,
                      message_box_labels_t* labels = nullptr)
        : message_(message), caption_(caption), style_(style), answer_(answer), labels_(labels) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *message_ = dialog->GetMessage();
        *caption_ = dialog->GetTitle();
        *style_ = dialog->GetMessageDialogStyle();
        if (labels_) *labels_ = {dialog->GetOKLabel(), dialog->GetCancelLabel(), dialog->GetYesLabel(),
                                 dialog->GetNoLabel()};
        return answer_;
    }

private:
    wxString* message_;
    wxString* caption_;
    long* style_;
    int answer_;
    message_box_labels_t* labels_;
};

}  // namespace qv_test
