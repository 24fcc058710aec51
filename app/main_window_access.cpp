/*
 * Tests the application object, its top window, that window's id and its pending deletion in turn;
 * the first failure gives null.
 */
#include "app/main_window_access.h"

#include <wx/app.h>
#include <wx/window.h>

wxWindow* main_window() {
    auto* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    if (app == nullptr) return nullptr;
    wxWindow* top = app->GetTopWindow();
    if (top == nullptr || top->GetId() != main_window_id || top->IsBeingDeleted()) return nullptr;
    return top;
}
