#pragma once
// The pictures built into the program file: the application icon, the status
// icons and the fallback top and left pictures, read through the resource
// loader. Used by the main window and the About box.
#include <wx/icon.h>
#include <wx/image.h>

// Resource ids of the built-in pictures.
enum : int {
    resource_app_icon = 128,      // "ICON": the application icon, 256 pixels square
    resource_top_picture = 145,   // "JPG" (any format the image handlers read)
    resource_left_picture = 146,  // "JPG"
    resource_status_icons = 150,  // "BITMAP": a strip of 16x16 icons
};

// A picture of the program's resources, in any format the image handlers
// know; invalid when it cannot be read.
wxImage resource_image(int id, const char* type);

// The application icon scaled to size x size pixels; invalid when it cannot
// be read.
wxIcon app_icon(int size);
