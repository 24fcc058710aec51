#include "app/resource_picture.h"

#include "core/common/load_resource.h"

#include <wx/bitmap.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <string>

wxImage resource_image(int id, const char* type) {
    std::string bytes;
    if (!Core_Common::load_resource(nullptr, id, type, bytes) || bytes.empty()) return wxImage();
    // The built-in pictures are PNG files, whoever asks first.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    wxImage image;
    wxLogNull quiet;  // a broken picture stays empty without a box
    image.LoadFile(stream, wxBITMAP_TYPE_ANY);
    return image;
}

wxIcon app_icon(int size) {
    wxIcon icon;
    const wxImage image = resource_image(resource_app_icon, "ICON");
    if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image.Scale(size, size, wxIMAGE_QUALITY_HIGH)));
    return icon;
}
