#pragma once
// Text that goes into the remote panel's pages: every character that could
// open markup, end an attribute or start an entity is written as an entity,
// and so is '$', so that no task, torrent or peer text can form a "${...}"
// placeholder that a later fill of the page would expand.
#include <string>

namespace Core_RemoteAccess {

std::string html_escape(const std::string& utf8_text);
std::wstring html_escape(const std::wstring& text);

}  // namespace Core_RemoteAccess
