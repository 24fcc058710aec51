#pragma once
// Window operations the end-to-end tests need beyond xdotool.
#include <cstddef>
#include <string>
#include <vector>

namespace qv_test {

// What the close box does: WM_DELETE_WINDOW through WM_PROTOCOLS. False when
// the display cannot be opened.
bool close_window(unsigned long window);

// The window manager's ping (_NET_WM_PING through WM_PROTOCOLS): the
// toolkit answers it from its event loop, so the answer comes only when the
// program's window thread is free. Milliseconds until the answer, or -1
// when none came within timeout_ms (or the display cannot be opened).
long ping_window(unsigned long window, int timeout_ms);

// The first mapped window whose name matches the pattern (xdotool search),
// looked for again until timeout_ms passed; 0 when none appeared.
unsigned long find_window(const std::string& name_pattern, int timeout_ms);

// Gives the mapped `window` the keyboard focus and waits until the server
// reports it there (on the window or a window inside it). False when the
// window is not mapped (or gone) or the focus did not arrive in time.
bool focus_window(unsigned long window, int timeout_ms);

// Keys as xdotool names them ("Tab", "space", "Return", "a", "slash",
// "shift+Tab", "ctrl+a", "alt+y") typed into `window` through the XTEST
// extension, each press together with its release, and each only while the
// window holds the keyboard focus: the server is grabbed from the look at
// the focus until the key has gone, so no other client moves the focus in
// between. So a key meant for a dialog never reaches the window under it,
// and no key is left held down, which the server would repeat into whichever
// window takes the focus next (what `xdotool key --window` does when the
// focus moves between a press it sends through XTEST and the release it then
// sends as an event to the window). Returns how many keys were sent: fewer
// than given once the window no longer held the focus.
std::size_t press_keys_in(unsigned long window, const std::vector<std::string>& keys);

// The keys that type `text` (printable ASCII), for press_keys_in.
std::vector<std::string> keys_typing(const std::string& text);

// Saves what the screen shows in the rectangle as a PNG file (a 24-bit
// screen, as the tests' Xvfb has). False when the display cannot be opened,
// the rectangle is not on the screen or the file cannot be written.
bool save_screen_area(int x, int y, int width, int height, const std::string& png_file);

}  // namespace qv_test
