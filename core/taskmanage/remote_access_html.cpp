/*
 * Replaces the characters that matter to markup and placeholders by entities, in one template
 * shared by the narrow and wide overloads.
 */
#include "core/taskmanage/remote_access_html.h"

namespace Core_RemoteAccess {

namespace {

template <class Char>
std::basic_string<Char> escape(const std::basic_string<Char>& text) {
    std::basic_string<Char> out;
    out.reserve(text.size());
    auto put = [&out](const char* entity) {
        for (; *entity; ++entity) out.push_back(static_cast<Char>(*entity));
    };
    for (Char c : text) {
        // Each input character is seen once, so the ampersand of an entity just written is not
        // escaped again. UTF-8 bytes of non-ASCII characters match no case and pass unchanged.
        switch (c) {
        case '&': put("&amp;"); break;
        case '<': put("&lt;"); break;
        case '>': put("&gt;"); break;
        case '"': put("&quot;"); break;
        case '\'': put("&#39;"); break;
        case '$': put("&#36;"); break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string html_escape(const std::string& utf8_text) { return escape(utf8_text); }
std::wstring html_escape(const std::wstring& text) { return escape(text); }

}  // namespace Core_RemoteAccess
