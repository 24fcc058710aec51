#pragma once
// The main window as far as the start-up needs it: titled from the package,
// with the instruction text from the language table. Closing it ends the
// program.
#include <wx/frame.h>

#include <string>

struct payload_info_t;

class PlainMainFrame : public wxFrame {
public:
    static constexpr int window_id = 10017;

    explicit PlainMainFrame(const payload_info_t& package);

    // "Main_Title" with ${TASK_TITLE} replaced by the package title.
    static std::wstring title_text(const std::wstring& package_title);

private:
    void on_close(wxCloseEvent& event);
};
