#pragma once
// Reads the HTTP announce replies off the GUI thread: a tracker may answer
// with up to 64 MiB (the HTTP client's body limit), and decompressing and
// decoding that much would hold the window for most of a second. The reply
// body goes to the reader's one thread ("TrackerReplyReader"), which makes
// the plain record of it; the record comes back to the GUI thread, where the
// tier applies it. One thread and one queue keep the replies in the order
// they arrived. Created and deleted with the tracker client module; read()
// and the destructor on the GUI thread.
#include "core/common/message_sender.h"
#include "core/common/singleton.h"
#include "core/common/thread_basic.h"
#include "core/services/tracker_reply.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Core_TrackerClient {

class TrackerReplyReader : public Core_Common::Singleton<TrackerReplyReader> {
public:
    static constexpr const char* thread_name = "TrackerReplyReader";
    using done_t = std::function<void(const announce_reply_t&)>;

    // Starts the thread.
    TrackerReplyReader();
    // Stops and joins the thread; records not yet handed back are dropped.
    ~TrackerReplyReader();

    // Reads `body` (gunzipped first when `gzipped`) on the reader's thread;
    // `done` then runs on the GUI thread with the record, after the records
    // of every body queued before. The caller makes `done` harmless if what
    // it refers to is gone by then.
    void read(std::shared_ptr<const std::string> body, bool gzipped, done_t done);

    // Bodies read on the reader's thread since it started.
    std::uint64_t bodies_read() const;

private:
    struct job_t {
        std::shared_ptr<const std::string> body;
        bool gzipped = false;
        done_t done;
    };

    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<job_t> jobs_;
    bool stopping_ = false;
    std::uint64_t bodies_read_ = 0;
    Core_Common::message_sender sender_;
    Core_Common::thread_basic thread_;
};

}  // namespace Core_TrackerClient
