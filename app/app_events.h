#pragma once
// The application's own toolkit event types.
#include <wx/event.h>

// Queued to the main window when the .torrent bytes are known or their
// fetch failed; the bytes travel as the event's TorrentContentRefData,
// absent when there are none.
wxDECLARE_EVENT(EVT_TORRENT_READY, wxCommandEvent);

// Processed at once by the main window when the download finished (its
// files are complete and in their final place).
wxDECLARE_EVENT(EVT_TASK_FINISHED, wxCommandEvent);
constexpr int task_finished_event_id = 10017;

// Queued to the main window when a fault of the disk stopped the download:
// the event's string is the file or folder, its int the reason
// (Core_BitTorrent::disk_fault_reason_enum), its extra long how many more
// files the same work failed on.
wxDECLARE_EVENT(EVT_TASK_DISK_FAULT, wxCommandEvent);
