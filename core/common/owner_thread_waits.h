#pragma once
// The calls that may block, counted when the core's owner thread (the
// window's thread) makes them: disk transfers, opens and syncs, sleeps and
// waits for another thread. The core wants none there, since each holds the
// window for as long as the disk or the other thread takes; disk work
// belongs to the storage thread, whose results come back as messages. Each
// such call site notes itself here; the count is what tests read.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Core_Common {

// Counts the call (its label, not copied) when the calling thread owns the
// main timer queue; nothing on any other thread or without a queue.
void note_blocking_call(const char* what);
// Calls counted since the process started.
std::uint64_t owner_blocking_calls();
// Calls counted since the process started with that label.
std::uint64_t owner_blocking_calls(const char* what);
// The label of the last call counted; null when none was.
const char* last_owner_blocking_call();
// Every label counted since the process started with its count, in label
// order: what a debug log tells at the program's end.
std::vector<std::pair<std::string, std::uint64_t>> owner_blocking_calls_by_label();

}  // namespace Core_Common
