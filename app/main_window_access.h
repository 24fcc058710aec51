#pragma once
// How the controllers reach the program's one main window without knowing
// its class: it is the application's top window and carries the main
// window's id.
class wxWindow;

constexpr int main_window_id = 10017;

// The application's top window when it is the main window; null when the
// program has no main window (not created yet, already gone, or a test
// without one).
wxWindow* main_window();
