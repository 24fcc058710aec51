/*
 * Drives and inspects X11 windows for tests: it finds them by title, closes, pings and focuses
 * them, types into them and saves parts of the screen. Apart from the search, which runs xdotool,
 * each operation on a window or the screen opens its own display connection and closes it before
 * returning, so no connection state passes between calls. A window is only an id and may vanish at
 * any time, so calls that touch one run under a guard that swallows X errors. Typing checks the
 * focus before each stroke, so a caller normally finds the window, focuses it and then sends the
 * keys.
 */
#include "tests/app/gui/x11_window.h"

#include "tests/app/process_helpers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <wx/image.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace qv_test {
namespace {

// Xlib ignores the returned value. What counts is that the handler returns at all, since the
// default one exits the program.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// While it lives, an X error (a window gone meanwhile) fails the call that
// met it instead of ending the test program, as Xlib's own handler would;
// the handler before it (the toolkit's, in a window test) comes back after
// the errors still on their way were taken.
class XErrorsIgnored {
public:
    // The error handler belongs to the whole process, not to one display, so errors on other
    // connections are swallowed too while a guard lives, and guards must end in the reverse order
    // of their making.
    explicit XErrorsIgnored(Display* display) : display_(display), previous_(XSetErrorHandler(ignore_error)) {}
    ~XErrorsIgnored() {
        // This needs an open connection, so the guard must end before XCloseDisplay.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    XErrorsIgnored(const XErrorsIgnored&) = delete;
    XErrorsIgnored& operator=(const XErrorsIgnored&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

// The keyboard focus is on `window` or on a window inside it.
bool holds_focus(Display* display, Window window) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    // Climbs from the focused window through its parents. With the focus on a text field in a
    // panel in a frame, it visits field, panel and frame, and finds the frame. None and
    // PointerRoot are special values, not windows that could be queried.
    while (focus != None && focus != PointerRoot && focus != root) {
        if (focus == window) return true;
        Window top = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // A failed query means the window went away during the climb, which counts as not focused.
        if (!XQueryTree(display, focus, &top, &parent, &children, &count)) return false;
        if (children) XFree(children);
        focus = parent;
    }
    return false;
}

// One key with the modifiers held while it is pressed.
struct key_stroke_t {
    std::vector<KeyCode> modifiers;
    KeyCode key = 0;
};

// "shift+Tab" and the like in the server's key codes; false for a name the
// keyboard map does not hold.
bool read_stroke(Display* display, const std::string& name, key_stroke_t& stroke) {
    static const std::pair<const char*, KeySym> modifier_keys[] = {
        {"shift", XK_Shift_L}, {"ctrl", XK_Control_L}, {"alt", XK_Alt_L}, {"super", XK_Super_L}};
    std::string rest = name;
    // Splits off one modifier per round: "ctrl+shift+Tab" yields "ctrl", then "shift", and leaves
    // "Tab". A plus at the very end is not a separator and stays in the key name; the plus key
    // itself is written "plus".
    for (std::size_t plus = rest.find('+'); plus != std::string::npos && plus + 1 < rest.size();
         plus = rest.find('+')) {
        const std::string modifier = rest.substr(0, plus);
        rest = rest.substr(plus + 1);
        KeySym symbol = NoSymbol;
        for (const auto& [word, sym] : modifier_keys)
            if (modifier == word) symbol = sym;
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
        // An unknown modifier word also ends here. The stroke may already hold earlier modifiers,
        // so a caller must discard it on false.
        if (code == 0) return false;
        stroke.modifiers.push_back(code);
    }
    const KeySym symbol = XStringToKeysym(rest.c_str());
    // Both symbols of a key give the same code, "a" as well as "A", so the code alone does not
    // tell whether Shift is needed. For "A" the first level holds "a" and the second "A", and
    // Shift is added.
    stroke.key = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (stroke.key == 0) return false;
    // A symbol on the key's second level ("A", "underscore") needs Shift.
    if (XkbKeycodeToKeysym(display, stroke.key, 0, 0) != symbol &&
        XkbKeycodeToKeysym(display, stroke.key, 0, 1) == symbol)
        stroke.modifiers.push_back(XKeysymToKeycode(display, XK_Shift_L));
    return true;
}

}  // namespace

// Sends the message a window manager sends for its close button, so the application may still ask
// or refuse. True means only that the message was sent, not that the window closed.
bool close_window(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // Held in an optional so that reset() can end the guard while the display is still open.
    std::optional<XErrorsIgnored> errors(std::in_place, display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    errors.reset();
    XCloseDisplay(display);
    return true;
}

// Measures how soon the window's program answers a ping, in milliseconds, or gives -1 without a
// display or an answer in time. A program answers by sending the same message back to the root
// window.
long ping_window(unsigned long window, int timeout_ms) {
    static std::atomic<long> serial{1000};
    Display* display = XOpenDisplay(nullptr);
    if (!display) return -1;
    std::optional<XErrorsIgnored> errors(std::in_place, display);
    const Window root = DefaultRootWindow(display);
    // The answer goes to the root window, to whoever listens there.
    XSelectInput(display, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // A fresh number stands where the timestamp goes, so a late answer to an earlier ping is not
    // taken for this one.
    const long stamp = ++serial;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    const auto sent = std::chrono::steady_clock::now();
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    const auto deadline = sent + std::chrono::milliseconds(timeout_ms);
    long answered = -1;
    while (answered < 0 && std::chrono::steady_clock::now() < deadline) {
        // XNextEvent blocks when the queue is empty, which could outlast the deadline, so it is
        // called only for events already there. Other events from the root window are read and
        // dropped.
        while (answered < 0 && XPending(display) > 0) {
            XEvent reply;
            XNextEvent(display, &reply);
            if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                static_cast<Atom>(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == stamp) {
                answered = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - sent)
                                                 .count());
            }
        }
        if (answered >= 0) break;
        // Sleeps at most a millisecond, or until data arrives, so the deadline is checked again
        // even on a silent connection.
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        ::poll(&p, 1, 1);
    }
    errors.reset();
    XCloseDisplay(display);
    return answered;
}

// Searches at least once, even with a time-out of 0, then about every 100 ms. Returns 0 when
// nothing matched by the deadline.
unsigned long find_window(const std::string& name_pattern, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const run_result_t found = run_program({"xdotool", "search", "--onlyvisible", "--name", name_pattern}, 10000);
        // xdotool prints one id per line and stoul stops at the line break, so of "123\n456\n" the
        // first match, 123, is returned.
        if (found.status == 0 && !found.output.empty()) return std::stoul(found.output);
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Asks for the focus again and again until it is seen to be there, since a request alone does not
// prove that the window got it or kept it.
bool focus_window(unsigned long window, int timeout_ms) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool focused = false;
    {
        const XErrorsIgnored errors(display);
        XWindowAttributes attributes{};
        // X refuses the focus to a window that is not viewable. The loop also ends when the window
        // is gone, because reading its attributes then fails.
        while (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            focused = holds_focus(display, window);
            if (focused || std::chrono::steady_clock::now() >= deadline) break;
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    XCloseDisplay(display);
    return focused;
}

// Returns how many strokes were sent and stops at the first unreadable name or lost focus. With
// three keys and the focus lost before the third, the result is 2.
std::size_t press_keys_in(unsigned long window, const std::vector<std::string>& keys) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    std::size_t sent = 0;
    int unused[4] = {};
    if (XTestQueryExtension(display, &unused[0], &unused[1], &unused[2], &unused[3])) {
        const XErrorsIgnored errors(display);
        for (const std::string& name : keys) {
            key_stroke_t stroke;
            if (!read_stroke(display, name, stroke)) break;
            // While the server is grabbed no other client can move the focus, so the keys cannot
            // land in another window between the check and the stroke.
            XGrabServer(display);
            const bool focused = holds_focus(display, window);
            if (focused) {
                for (const KeyCode modifier : stroke.modifiers) XTestFakeKeyEvent(display, modifier, True, 0);
                XTestFakeKeyEvent(display, stroke.key, True, 0);
                XTestFakeKeyEvent(display, stroke.key, False, 0);
                // Modifiers are released in reverse order and within the same grab, so none stays
                // held for the next stroke or another program.
                for (auto modifier = stroke.modifiers.rbegin(); modifier != stroke.modifiers.rend(); ++modifier)
                    XTestFakeKeyEvent(display, *modifier, False, 0);
            }
            // Reached with or without the focus, as the grab would otherwise go on blocking other
            // clients. The sync carries the release to the server before the next stroke.
            XUngrabServer(display);
            XSync(display, False);
            if (!focused) break;
            ++sent;
        }
    }
    XCloseDisplay(display);
    return sent;
}

// Makes names that press_keys_in understands: "a_" becomes "a" and "underscore". A character
// without a name still gets an entry, so keys and characters stay aligned.
std::vector<std::string> keys_typing(const std::string& text) {
    std::vector<std::string> keys;
    for (const char c : text) {
        // Latin-1 characters are their own key symbols.
        const char* name = XKeysymToString(static_cast<KeySym>(static_cast<unsigned char>(c)));
        keys.emplace_back(name ? name : "");
    }
    return keys;
}

bool save_screen_area(int x, int y, int width, int height, const std::string& png_file) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const int screen_height = DisplayHeight(display, DefaultScreen(display));
    XImage* shot = nullptr;
    // XGetImage fails with an X error if the area leaves the screen, and no error guard is active
    // here. On a screen 1280 wide, x = 1200 with width 100 reaches 1300 and is turned down.
    if (x >= 0 && y >= 0 && width > 0 && height > 0 && x + width <= screen_width && y + height <= screen_height)
        shot = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), AllPlanes, ZPixmap);
    bool saved = false;
    if (shot) {
        wxImage image(width, height);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                // Reads the pixel as red, green and blue bytes from high to low, so 0x336699 gives
                // 0x33, 0x66 and 0x99. This holds for a visual with that colour layout.
                const unsigned long pixel = XGetPixel(shot, column, row);
                image.SetRGB(column, row, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
            }
        }
        XDestroyImage(shot);
        // Image handlers are registered for the whole program and owned by wxImage once added, so
        // PNG is added only if it is not there yet.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        saved = image.SaveFile(png_file, wxBITMAP_TYPE_PNG);
    }
    XCloseDisplay(display);
    return saved;
}

}  // namespace qv_test
