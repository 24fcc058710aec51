#pragma once
// The application log: a short trace of the download's milestones, written
// beside the executable in debug mode only ("QuillmarVuru.log").
#include <string>

// Switches the log on (debug mode) or off and names the folder that holds the
// log file (its name as the system takes it). Set once at start-up; off until then.
void set_app_log(bool debug_mode, const std::string& folder);

// Appends one line: the local time "%Y.%m.%d %H:%M:%S.%f" cut to three
// decimals, a blank, the message in UTF-8 and "\r\n". Does nothing outside
// debug mode; a file error is swallowed.
void app_log(const std::wstring& message);

// The time part of a line for the current local time; empty when it cannot
// be formatted.
std::string app_log_time_text();

// Appends the calls that may block made on the window's thread so far, with
// their labels ("blocking calls on the window's thread <moment>: N, label
// n, ..."): the window's thread is meant to make none.
void app_log_owner_blocking_calls(const std::wstring& moment);
