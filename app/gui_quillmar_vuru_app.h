#pragma once
// The program's application object: the start-up sequence (debug switch,
// embedded download package, application settings, core module host,
// statistics page navigator, main window) and the last steps of the shutdown.
#include "app/payload_info.h"

#include <wx/app.h>

#include <string>

class GUI_QuillmarVuruApp : public wxApp {
public:
    // The debug marker looked up beside the executable.
    static constexpr const wchar_t* debug_marker_name =
        L"vrpjualvimdb_hdpxp_{0S0G6T42-7K3H-8P5F-M5T2-7U1N5R5U6L61}.ish";

    bool OnInit() override;
    int OnExit() override;

    const payload_info_t& package() const { return package_; }
    bool debug_mode() const { return debug_mode_; }

private:
    // Shows "Prompt_BadExecute" in an error box and logs why the program ends.
    void refuse_to_start(const wchar_t* reason);

    payload_info_t package_;
    bool debug_mode_ = false;
};

// The running application object, or null when it is not this class (a
// test's own application).
GUI_QuillmarVuruApp* get_app();
