#pragma once
// The environment the program gives the toolkit and its web engine before
// either starts. The embedded page is drawn without OpenGL: GTK's GL probe
// at start-up and the web engine's hardware renderer each load the system's
// OpenGL driver into the program (with mesa's software driver, libLLVM alone
// is 44 MiB resident), while the page shows the same drawn in software.
namespace platform {

struct toolkit_setting_t {
    const char* name;
    const char* value;
};

// GDK_GL: no GL probe by GTK. WEBKIT_DISABLE_DMABUF_RENDERER: the web engine
// hands its pages over in shared memory. WEBKIT_WEB_RENDER_DEVICE_FILE: a
// render device named in advance, which spares the engine opening a GL
// display only to look one up; the name given is no render device, so
// pages are drawn in software.
inline constexpr toolkit_setting_t toolkit_settings[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
};

// Sets each of toolkit_settings that the environment does not set already
// (a user's own value stays). Call before the toolkit initialises.
void prepare_toolkit_environment();

}  // namespace platform
