/*
 * Builds the program's web addresses from a fixed table and hands them to the desktop's opener. A
 * link is put together from http, the current host and the row's path, and its placeholders are
 * filled last, so it carries the listening port and language of the moment it is asked for. The
 * host and the encoded title live for the whole process; a change to either shows in the links
 * built afterwards, not in those already returned.
 */
#include "app/web_links.h"

#include "app/language_table.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/network/interface_socket.h"
#include "platform/desktop_shell.h"
#include "platform/process_spawn.h"

#include <array>

namespace {

constexpr const wchar_t* maker_host = L"www.quillmar.com";

struct web_link_t {
    int index;
    const wchar_t* path;
};

// Each row keeps its own index; a row serves only the index it names.
constexpr std::array<web_link_t, web_link_count> link_table = {{
    {web_link_faq, L"/client/durezadiziri-faq/?l=${LANG_ID}"},
    {web_link_top_picture, L"/?refer=quillmarlite&name=${TASK_TITLE}"},
    {web_link_left_picture, L"/client/durezadiziri/"},
    {web_link_full_version, L"/?refer=quillmarlite&name=${TASK_TITLE}"},
    {web_link_status_reachable,
     L"/client/durezadiziri-status/?v=${CLIENT_VER}&l=${LANG_ID}&item=ip&status=wan&port=${PORT_NUM}"},
    {web_link_status_blocked,
     L"/client/durezadiziri-status/?v=${CLIENT_VER}&l=${LANG_ID}&item=ip&status=lan&port=${PORT_NUM}"},
    {web_link_status_unknown,
     L"/client/durezadiziri-status/?v=${CLIENT_VER}&l=${LANG_ID}&item=ip&status=unkown&port=${PORT_NUM}"},
    {web_link_status_checking,
     L"/client/durezadiziri-status/?v=${CLIENT_VER}&l=${LANG_ID}&item=ip&status=detecting&port=${PORT_NUM}"},
    {web_link_client_statistics, L"/client/durezadiziri-stats/?v=${CLIENT_VER}&l=${LANG_ID}&name=${TASK_TITLE}"},
}};

std::wstring& link_host() {
    static std::wstring host = maker_host;
    return host;
}

// Empty until set_title_placeholder runs; ${TASK_TITLE} is then replaced by nothing rather than
// left standing in the link.
std::wstring& encoded_title() {
    static std::wstring title;
    return title;
}

// The element name of the language in use, choosing it first when no text
// has been asked for yet.
std::wstring current_language_id() {
    LanguageTable& table = get_language_table();
    if (table.language() == LanguageTable::lang_none) table.set_language(LanguageTable::lang_none);
    return table.language_id();
}

}  // namespace

void set_web_link_host(const std::wstring& host) { link_host() = host.empty() ? maker_host : host; }

void set_title_placeholder(const std::wstring& title) {
    // Percent-encoding works on UTF-8 bytes, so the title is converted before it and the result
    // widened again to fit the links.
    encoded_title() = Core_Common::utf8_to_wide(Core_Common::url_encode(Core_Common::wide_to_utf8(title)));
}

void fill_placeholders(std::wstring& text) {
    if (text.empty()) return;
    const struct {
        const wchar_t* name;
        std::wstring value;
    } values[] = {
        {L"${PORT_NUM}", std::to_wstring(Core_Socket::configured_listen_port())},
        // The version the module host announces to the core.
        {L"${CLIENT_VER}", L"1.9"},
        {L"${LANG_ID}", current_language_id()},
        {L"${TASK_TITLE}", encoded_title()},
    };
    // The values go in one after another, each into the text the earlier ones left. The title
    // comes last, so a title that happens to contain another placeholder's name does not get it
    // filled.
    for (const auto& v : values)
        if (text.find(v.name) != std::wstring::npos) Core_Common::replace_all(text, v.name, v.value);
}

std::wstring get_web_link(int index) {
    // The range is checked before the cast below, which would turn -1 into a huge position in the
    // table.
    if (index < 0 || index >= web_link_count) return {};
    const web_link_t& row = link_table[static_cast<std::size_t>(index)];
    // Guards against a table out of step with the enum: a row left out at the end would be
    // zero-filled, {0, null}, so index 8 would find 0 there and give an empty link.
    if (row.index != index || !row.path || !*row.path) return {};
    std::wstring link = L"http://" + link_host() + row.path;
    fill_placeholders(link);
    return link;
}

bool open_in_browser(const std::wstring& url) {
    if (url.empty()) return false;
    const pid_t pid = platform::spawn_process({platform::desktop_opener(), Core_Common::wide_to_utf8(url)});
    // A valid pid tells only that the opener was started, so true does not promise that a page was
    // shown.
    if (pid < 0) return false;
    // The child's exit status has to be collected by someone, or it would stay behind as a zombie;
    // doing so in the background spares the caller the wait.
    platform::reap_in_background(pid);
    return true;
}

bool open_web_link(int index) { return open_in_browser(get_web_link(index)); }
