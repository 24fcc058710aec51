/*
 * Defines, once for the program, the event types its header declares.
 */
#include "app/app_events.h"

wxDEFINE_EVENT(EVT_TORRENT_READY, wxCommandEvent);
wxDEFINE_EVENT(EVT_TASK_FINISHED, wxCommandEvent);
wxDEFINE_EVENT(EVT_TASK_DISK_FAULT, wxCommandEvent);
