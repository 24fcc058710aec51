#pragma once
// Window operations the end-to-end tests need beyond xdotool.
#include <string>

namespace qv_test {

// What the close box does: WM_DELETE_WINDOW through WM_PROTOCOLS. False when
// the display cannot be opened.
bool close_window(unsigned long window);

// The window manager's ping (_NET_WM_PING through WM_PROTOCOLS): the
// toolkit answers it from its event loop, so the answer comes only when the
// program's window thread is free. Milliseconds until the answer, or -1
// when none came within timeout_ms (or the display cannot be opened).
long ping_window(unsigned long window, int timeout_ms);

// Saves what the screen shows in the rectangle as a PNG file (a 24-bit
// screen, as the tests' Xvfb has). False when the display cannot be opened,
// the rectangle is not on the screen or the file cannot be written.
bool save_screen_area(int x, int y, int width, int height, const std::string& png_file);

}  // namespace qv_test
