#pragma once
// Window operations the end-to-end tests need beyond xdotool.
namespace qv_test {

// What the close box does: WM_DELETE_WINDOW through WM_PROTOCOLS. False when
// the display cannot be opened.
bool close_window(unsigned long window);

}  // namespace qv_test
