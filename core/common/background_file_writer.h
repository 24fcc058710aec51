#pragma once
// Writes whole files on a thread of its own, so that the window's thread,
// which builds a file's contents, never waits for the disk to take them: it
// hands the bytes over and goes on. A newer save of a file still waiting
// replaces the older one, which is then never written. Where the program
// must know a save is on disk before it goes on (at exit), it waits for it
// there, once. Owned by whoever saves through it; its end writes what is
// still waiting.
#include "core/common/path.h"
#include "core/common/short_hold_mutex.h"
#include "core/common/thread_advanced.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>

namespace Core_Common {

// One save handed over: the file and the save's place among all saves.
struct file_save_ticket_t {
    path_t file;
    std::uint64_t number = 0;  // 0: no save was queued
};

class BackgroundFileWriter {
public:
    // Starts the writing thread under that name.
    explicit BackgroundFileWriter(const std::string& thread_name);
    // Writes every save still waiting, then ends the thread.
    ~BackgroundFileWriter();
    BackgroundFileWriter(const BackgroundFileWriter&) = delete;
    BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

    // Queues the file's next whole contents: its folder and missing parents
    // are made, then the file is replaced as write_file does (a failure
    // leaves the old file whole). Only the newest contents queued before the
    // writer reaches the file are written. Any thread; never waits for the
    // disk.
    file_save_ticket_t queue(const path_t& file, std::string bytes);
    // Waits until the file holds the contents of that save or of a later
    // one; true when that write succeeded (false for an empty ticket). A
    // wait on the window's thread counts as a blocking call there.
    bool wait(const file_save_ticket_t& ticket);
    // Waits until every save queued so far is written (the same count).
    void wait_all();

    // Saves whose writes have begun (superseded ones never begin).
    std::uint64_t writes_begun() const;

private:
    struct file_state_t {
        std::string bytes;         // the newest contents not taken yet
        std::uint64_t queued = 0;  // number of the newest save queued
        std::uint64_t written = 0; // number of the newest save written
        bool result = false;       // of the newest write
        bool job_waiting = false;  // a write of this file is posted and not begun
    };
    // Runs on the writing thread: takes the file's newest contents and
    // writes them.
    void write_next(const path_t& file);
    bool all_written() const;

    mutable ShortHoldMutex lock_;  // guards what follows
    std::condition_variable_any written_;
    std::map<path_t, file_state_t> files_;
    std::uint64_t last_number_ = 0;
    std::uint64_t writes_begun_ = 0;
    thread_advanced thread_;  // last: ends before the state it uses
};

}  // namespace Core_Common
