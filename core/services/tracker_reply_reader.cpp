/*
 * Passes reply bodies through a locked queue to one worker thread and posts the decoded records
 * back through sender_. The lock covers the queue, the stop flag and the counter, but not the
 * decoding, so read() does not wait for a large body. Shutdown has to stop the worker before it
 * cancels the posted records.
 */
#include "core/services/tracker_reply_reader.h"

#include "core/common/compression.h"

#include <utility>

namespace Core_TrackerClient {

TrackerReplyReader::TrackerReplyReader() {
    thread_.start([this] { run(); }, thread_name, Core_Common::thread_helper::normal);
}

TrackerReplyReader::~TrackerReplyReader() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
    // Comes after the join: a worker still running could post another record behind the cancel.
    sender_.cancel_pending();
}

void TrackerReplyReader::read(std::shared_ptr<const std::string> body, bool gzipped, done_t done) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back({std::move(body), gzipped, std::move(done)});
    }
    wake_.notify_one();
}

std::uint64_t TrackerReplyReader::bodies_read() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bodies_read_;
}

void TrackerReplyReader::run() {
    for (;;) {
        job_t job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto reply = std::make_shared<announce_reply_t>();
        if (job.gzipped) {
            // What the decoder produced stands, whether or not it finished.
            std::string plain = job.body ? *job.body : std::string();
            // Gives up this job's share of the compressed body before the plain text grows.
            job.body.reset();
            Core_Common::gunzip_string(plain);
            *reply = read_announce_reply(plain.data(), plain.size());
        } else {
            *reply = job.body ? read_announce_reply(job.body->data(), job.body->size()) : announce_reply_t{};
            job.body.reset();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++bodies_read_;
        }
        sender_.post([done = std::move(job.done), reply] { done(*reply); }, "TrackerReplyReader::done");
    }
}

}  // namespace Core_TrackerClient
