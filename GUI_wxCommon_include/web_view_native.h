#pragma once
// The few calls into the browser engine behind the toolkit's web view that the
// toolkit does not offer: the cache policy, loads with extra request headers
// and the say in whether a failed load shows the engine's error page.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web_view_native {

// Pages of the view's engine context are never taken from a cache.
void disable_page_cache(void* native_view);

// Script alerts, confirmations and prompts are answered at once (as
// dismissed) instead of waiting on a dialog: a page loaded in a hidden window
// must not stall on one nobody sees.
void silence_script_dialogs(void* native_view);

// "Name: value" lines separated by CR LF (or LF); lines without a colon or
// without a name are dropped, blanks around name and value trimmed.
std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view header_text);

// Loads the address sending the given extra request headers.
void load_with_headers(void* native_view, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers);

struct load_failure_t {
    std::string url;
    // The load was given up for a newer one (or stopped): not a failure of
    // the address.
    bool cancelled = false;
    int code = 0;  // the engine's error number
    std::string message;
};

// Called when a load fails; answering true keeps the engine from loading its
// error page.
using load_failed_handler = bool (*)(void* data, const load_failure_t& failure);
unsigned long connect_load_failed(void* native_view, load_failed_handler handler, void* data);
void disconnect(void* native_view, unsigned long handler_id);

}  // namespace web_view_native
