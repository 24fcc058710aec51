#include "tests/app/gui/x11_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <wx/image.h>

namespace qv_test {

bool close_window(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

bool save_screen_area(int x, int y, int width, int height, const std::string& png_file) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const int screen_height = DisplayHeight(display, DefaultScreen(display));
    XImage* shot = nullptr;
    if (x >= 0 && y >= 0 && width > 0 && height > 0 && x + width <= screen_width && y + height <= screen_height)
        shot = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), AllPlanes, ZPixmap);
    bool saved = false;
    if (shot) {
        wxImage image(width, height);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const unsigned long pixel = XGetPixel(shot, column, row);
                image.SetRGB(column, row, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
            }
        }
        XDestroyImage(shot);
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        saved = image.SaveFile(png_file, wxBITMAP_TYPE_PNG);
    }
    XCloseDisplay(display);
    return saved;
}

}  // namespace qv_test
