#pragma once
// The English texts of the task events, one per code, with their parameters
// written "${NAME}" (see task_event_log.h for which code takes which). The
// program's module host installs english_event_text as the event log's text
// function, so the remote panel's Log tab reads what happened. Stateless.
#include <string>

namespace Core_BitTorrent {

// The text of an event code; empty for a code no part raises.
std::wstring english_event_text(int code);

}  // namespace Core_BitTorrent
