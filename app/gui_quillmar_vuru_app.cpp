#include "app/gui_quillmar_vuru_app.h"

#include "app/app_log.h"
#include "app/core_holder.h"
#include "app/ctrl_main_frame_handler.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_url_navigator.h"
#include "app/language_table.h"
#include "app/message_box.h"
#include "app/quillmar_lit_frame.h"
#include "app/read_payload.h"
#include "core/common/file_system.h"
#include "core/common/load_resource.h"
#include "core/common/path.h"
#include "core/common/system_info.h"

#include <wx/image.h>

#include <memory>

GUI_QuillmarVuruApp* get_app() { return dynamic_cast<GUI_QuillmarVuruApp*>(wxAppConsole::GetInstance()); }

void GUI_QuillmarVuruApp::refuse_to_start(const wchar_t* reason) {
    show_message_box(wxString(language_text(L"Prompt_BadExecute")), "QuillmarVuru", wxOK | wxICON_ERROR);
    app_log(reason);
}

bool GUI_QuillmarVuruApp::OnInit() {
    // No window of the program handles idle or update-UI events, so the
    // toolkit need not send them to every window after each timer tick and
    // wake-up (ten and more a second, also while the program idles).
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxJPEGHandler);

    const Core_Common::path_t folder = Core_Common::get_module_folder();
    debug_mode_ = Core_Common::is_regular_file(Core_Common::path_join_cstr(folder, debug_marker_name));
    set_app_log(debug_mode_, Core_Common::path_to_system(folder));
    app_log(L"Program start.");

    std::string zip_bytes;
    if (!Core_Common::load_resource(nullptr, 144, "ZIP", zip_bytes) || zip_bytes.empty()) {
        refuse_to_start(L"Program exit for failing to read resouce.");
        return false;
    }
    if (!read_payload_bytes(zip_bytes, package_)) {
        refuse_to_start(L"Program exit for failing to parse resouce.");
        return false;
    }

    // A missing or broken file leaves the defaults.
    CtrlSettings::create()->load();

    // The core runs before any window exists.
    CoreHolder::create()->create_manager(debug_mode_);

    CtrlUrlNavigator* navigator = CtrlUrlNavigator::create(package_);

    // Creating the window starts the two start-up page loads and getting the
    // torrent.
    auto* frame = new QuillmarLitFrame(package_, std::make_shared<CtrlMainFrameHandler>(package_), navigator);
    SetTopWindow(frame);
    frame->Show();
    return true;
}

int GUI_QuillmarVuruApp::OnExit() {
    CtrlUrlNavigator::destroy();
    if (CoreHolder* holder = CoreHolder::instance()) holder->delete_manager();
    CoreHolder::destroy();
    // Saved only now that the core has stopped; a failed save keeps the older
    // file for the next run. The one wait of the exit: every settings file
    // saved during the run is on disk before the program ends.
    if (CtrlSettings* settings = CtrlSettings::instance()) settings->save_later();
    SettingsFile::finish_saves();
    CtrlSettings::destroy();
    return wxApp::OnExit();
}
