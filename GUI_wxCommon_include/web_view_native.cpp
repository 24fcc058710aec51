/*
 * Talks to WebKitGTK, libsoup and GLib directly on the native pointer of a web view. The functions
 * taking a view do nothing when it is null. Failure reports travel from the "load-failed" signal
 * through on_load_failed, which turns the engine's error into a load_failure_t and passes it to
 * the handler stored in a binding. GLib owns that binding from connection until the handler is
 * dropped.
 */
#include "GUI_wxCommon_include/web_view_native.h"

#include <boost/algorithm/string/trim.hpp>

// The engine's and GLib's C entry points, declared with opaque pointers: the
// libraries are those the toolkit's web view already links, and these calls
// are all this layer needs of their headers.
extern "C" {
// Names alone link these C functions, so a parameter or return type that differs from the
// library's would go unnoticed until the call misbehaves.
void* webkit_web_view_get_context(void* web_view);
void webkit_web_context_set_cache_model(void* context, int cache_model);
void* webkit_uri_request_new(const char* uri);
void* webkit_uri_request_get_http_headers(void* request);
void webkit_web_view_load_request(void* web_view, void* request);
void soup_message_headers_append(void* headers, const char* name, const char* value);
void g_object_unref(void* object);
unsigned long g_signal_connect_data(void* instance, const char* detailed_signal, void (*handler)(), void* data,
                                    void (*destroy_data)(void*, void*), int connect_flags);
void g_signal_handler_disconnect(void* instance, unsigned long handler_id);
const char* g_quark_to_string(unsigned quark);
}

namespace web_view_native {

namespace {

// WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER: no memory or disk cache of pages.
constexpr int cache_model_document_viewer = 0;

// Carries the handler and its data through the single pointer a signal connection can hold. It
// lives on the heap because the signal fires long after connect_load_failed has returned.
struct load_failed_binding_t {
    load_failed_handler handler;
    void* data;
};

// GLib's error record.
struct g_error_t {
    // Order and types of these fields must mirror GError, since on_load_failed reads the engine's
    // record in place through this struct.
    unsigned domain;
    int code;
    char* message;
};

// The engine's network error domain and its "cancelled" code.
constexpr const char* network_error_domain = "WebKitNetworkError";
constexpr int network_error_cancelled = 302;

// gboolean (*)(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer)
int on_load_failed(void*, int, char* failing_uri, g_error_t* error, void* binding) {
    load_failure_t failure;
    if (failing_uri) failure.url = failing_uri;
    if (error) {
        const char* domain = g_quark_to_string(error->domain);
        // Error codes are unique only within their domain, so 302 counts as cancelled only
        // together with the network domain. The null test is needed because GLib gives no string
        // for quark 0.
        failure.cancelled = domain && std::string_view(domain) == network_error_domain &&
                            error->code == network_error_cancelled;
        failure.code = error->code;
        if (error->message) failure.message = error->message;
    }
    const auto* b = static_cast<const load_failed_binding_t*>(binding);
    // A result of 1 marks the signal as handled and stops its emission; 0 lets the engine's
    // default handling go on.
    return b->handler(b->data, failure) ? 1 : 0;
}

// gboolean (*)(WebKitWebView*, WebKitScriptDialog*, gpointer): handled, and
// closed as soon as the handler returns since nothing keeps the dialog.
int on_script_dialog(void*, void*, void*) {
    return 1;
}

// GLib calls this when the connection goes, by disconnect or with the view itself, so no other
// place may delete the binding.
void free_binding(void* binding, void*) {
    delete static_cast<load_failed_binding_t*>(binding);
}

}  // namespace

void disable_page_cache(void* native_view) {
    if (!native_view) return;
    // The cache model belongs to the context, so it changes for every view sharing that context.
    webkit_web_context_set_cache_model(webkit_web_view_get_context(native_view), cache_model_document_viewer);
}

void silence_script_dialogs(void* native_view) {
    if (!native_view) return;
    g_signal_connect_data(native_view, "script-dialog", reinterpret_cast<void (*)()>(&on_script_dialog), nullptr,
                          nullptr, 0);
}

std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view header_text) {
    std::vector<std::pair<std::string, std::string>> headers;
    while (!header_text.empty()) {
        // Without a further line feed, end is npos and the whole rest becomes the last line. A CR
        // before the line feed stays in the line until trimming removes it.
        const std::size_t end = header_text.find('\n');
        std::string line(header_text.substr(0, end));
        header_text = end == std::string_view::npos ? std::string_view() : header_text.substr(end + 1);
        // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "Host"
        // and "a:80". An empty value is kept, unlike an empty name.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = boost::algorithm::trim_copy(line.substr(0, colon));
        std::string value = boost::algorithm::trim_copy(line.substr(colon + 1));
        if (name.empty()) continue;
        headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
}

void load_with_headers(void* native_view, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    if (!native_view) return;
    void* request = webkit_uri_request_new(url.c_str());
    // Only addresses of the HTTP family carry headers.
    if (void* request_headers = webkit_uri_request_get_http_headers(request)) {
        for (const auto& [name, value] : headers) {
            // Appending keeps repeated names as separate headers instead of replacing the earlier
            // one.
            soup_message_headers_append(request_headers, name.c_str(), value.c_str());
        }
    }
    webkit_web_view_load_request(native_view, request);
    // Gives up the reference obtained when the request was created; the load has been handed to
    // the view by then.
    g_object_unref(request);
}

// The data pointer is stored as it is, so what it points to must outlive the connection. A null
// view yields 0, which disconnect ignores.
unsigned long connect_load_failed(void* native_view, load_failed_handler handler, void* data) {
    if (!native_view) return 0;
    auto* binding = new load_failed_binding_t{handler, data};
    return g_signal_connect_data(native_view, "load-failed", reinterpret_cast<void (*)()>(&on_load_failed),
                                 binding, &free_binding, 0);
}

void disconnect(void* native_view, unsigned long handler_id) {
    if (native_view && handler_id != 0) g_signal_handler_disconnect(native_view, handler_id);
}

}  // namespace web_view_native
