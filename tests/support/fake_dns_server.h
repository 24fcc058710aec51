/*
 * Answers DNS queries from one background thread, which queues each query with its sender and
 * empties the queue whenever answers are not held. The constructor binds the socket and starts the
 * thread, so the port is known as soon as the object exists. The table and the list of asked names
 * are shared with the calling threads under one mutex, while holding and stopping go through
 * atomic flags. An answer is looked up when it is sent, so an entry set while queries are held
 * still applies to them.
 */
#pragma once
// A name server on 127.0.0.1 (a free UDP port) that answers A queries from a
// table the test fills: a list of CNAME and A records, or an error code. It
// records every name asked, and can hold its answers until released.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class FakeDnsServer {
public:
    struct record_t {
        std::uint16_t type;  // 1 A, 5 CNAME
        std::string data;    // A: dotted address; CNAME: the target name
    };
    // With a nonzero rcode the records are not sent.
    struct answer_t {
        int rcode = 0;  // 3 = the name does not exist
        std::vector<record_t> records;
    };

    FakeDnsServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind picks a free one and getsockname reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is bound and the mutex and table, declared after the
        // thread, are already constructed.
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the socket closes, so it never polls a closed descriptor.
    // Queries still held at that point go unanswered.
    ~FakeDnsServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    FakeDnsServer(const FakeDnsServer&) = delete;
    FakeDnsServer& operator=(const FakeDnsServer&) = delete;

    std::uint16_t port() const { return port_; }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Replaces an earlier entry. The name must match the query's exactly, including case, and
    // without a final dot.
    void set_answer(const std::string& name, answer_t answer) {
        std::lock_guard<std::mutex> guard(lock_);
        table_[name] = std::move(answer);
    }
    // Names not in the table get "does not exist".
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_;
    }
    // While held, queries are taken (and recorded) but answered only after
    // release.
    void hold() { held_ = true; }
    void release() { held_ = false; }

private:
    void run() {
        std::vector<std::pair<sockaddr_in, std::vector<std::uint8_t>>> waiting;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 ms timeout lets the loop notice a stop or a release when no query arrives.
            if (::poll(&p, 1, 10) > 0) {
                std::uint8_t buf[1500];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // A DNS header takes 12 bytes; anything that short, or a failed read, is dropped.
                if (n > 12) waiting.emplace_back(from, std::vector<std::uint8_t>(buf, buf + n));
                // Recorded before the reply goes out, so a client that has its answer can already
                // find the name in asked().
                if (n > 12) record(waiting.back().second);
            }
            if (held_) continue;
            for (auto& w : waiting) {
                const std::vector<std::uint8_t> reply = answer(w.second);
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&w.first),
                         sizeof w.first);
            }
            waiting.clear();
        }
    }

    static std::string read_name(const std::vector<std::uint8_t>& q, std::size_t& at) {
        std::string name;
        while (at < q.size() && q[at] != 0) {
            const std::size_t len = q[at++];
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(&q[at]), std::min(len, q.size() - at));
            at += len;
        }
        ++at;
        return name;
    }

    static void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }

    // Turns "a.example" into 1, a, 7, example, 0. Empty labels are skipped, so a final dot changes
    // nothing.
    static std::vector<std::uint8_t> encode_name(const std::string& name) {
        std::vector<std::uint8_t> out;
        std::size_t start = 0;
        while (start <= name.size()) {
            std::size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            if (dot > start) {
                out.push_back(static_cast<std::uint8_t>(dot - start));
                out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
            }
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    }

    void record(const std::vector<std::uint8_t>& q) {
        std::size_t at = 12;
        const std::string name = read_name(q, at);
        std::lock_guard<std::mutex> guard(lock_);
        asked_.push_back(name);
    }

    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& q) {
        std::size_t at = 12;
        const std::string name = read_name(q, at);
        // The question's type and class take 4 bytes after the name.
        const std::size_t question_end = std::min(at + 4, q.size());
        answer_t a;
        {
            // The entry is copied, so the reply is built without holding the lock.
            std::lock_guard<std::mutex> guard(lock_);
            auto it = table_.find(name);
            if (it == table_.end()) {
                a.rcode = 3;
            } else {
                a = it->second;
            }
        }
        std::vector<std::uint8_t> out(q.begin(), q.begin() + 2);  // id
        // Marks a response with recursion desired and available; rcode 3 gives 0x8183.
        put16(out, static_cast<std::uint16_t>(0x8180 | (a.rcode & 0xF)));
        put16(out, 1);
        put16(out, static_cast<std::uint16_t>(a.rcode == 0 ? a.records.size() : 0));
        put16(out, 0);
        put16(out, 0);
        // Only the question is echoed, so additional records in the query are left out, as the
        // zero counts above say.
        out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<long>(question_end));
        if (a.rcode != 0) return out;
        for (const record_t& r : a.records) {
            // The top two bits mark a pointer and the rest is offset 12, where the question starts
            // after the header.
            put16(out, 0xC00C);  // the question's name
            put16(out, r.type);
            put16(out, 1);
            // The upper half of the 32-bit time to live, which comes to 60 seconds with the next
            // line.
            put16(out, 0);
            put16(out, 60);
            std::vector<std::uint8_t> data;
            if (r.type == 1) {
                in_addr ip{};
                ::inet_pton(AF_INET, r.data.c_str(), &ip);
                // inet_pton already stores network byte order, so the four bytes are copied as
                // they are.
                const auto* b = reinterpret_cast<const std::uint8_t*>(&ip.s_addr);
                data.assign(b, b + 4);
            } else {
                data = encode_name(r.data);
            }
            put16(out, static_cast<std::uint16_t>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
        }
        return out;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
    // Guards table_ and asked_; mutable because asked() is const.
    mutable std::mutex lock_;
    std::map<std::string, answer_t> table_;
    std::vector<std::string> asked_;
};

}  // namespace qv_test
