#pragma once
// The process's open-file limit. The program raises the soft limit to the
// hard one at start, because desktop sessions hand out a soft limit of 1024
// while every peer connection and every open data file takes a descriptor;
// the connection limits are then sized from what it got.
#include <cstdint>

namespace platform {

// The soft limit on open descriptors now; 0 when it cannot be read. An
// unlimited one reads as the largest value.
std::uint64_t open_file_limit();

// Raises the soft limit to the hard one (a hard limit of "unlimited" is
// taken as the kernel's per-process ceiling, /proc/sys/fs/nr_open) and
// returns the soft limit in force afterwards: the old one when raising
// failed.
std::uint64_t raise_open_file_limit();

// For a child between its fork and its exec (async-signal-safe, allocates
// nothing): puts back the soft limit the process had before
// raise_open_file_limit raised it, while the raised one is still in force.
// Programs the program starts (the desktop opener, the browser) are not
// written for thousands of descriptors: some size tables by the limit or
// hand it on further.
void restore_open_file_limit_in_child();

}  // namespace platform
