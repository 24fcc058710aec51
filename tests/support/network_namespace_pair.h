#pragma once
// Two network namespaces joined by a veth pair, for tests whose peers must
// come from an address outside 127.x (the program exempts loopback from its
// limits): the test's own namespace gets 10.231.0.1, a new named namespace
// 10.231.0.2; neither has a route out. Needs root; the named namespace and
// the pair are removed with the object. A thread that calls enter_remote()
// opens its sockets in the other namespace.
#include "tests/app/process_helpers.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace qv_test {

class NetworkNamespacePair {
public:
    static bool possible() { return ::geteuid() == 0; }

    NetworkNamespacePair() : name_("qvt" + std::to_string(::getpid())), link_("qv" + std::to_string(::getpid())) {
        const std::string peer_link = link_ + "p";
        ready_ = step({"ip", "netns", "add", name_}) &&
                 step({"ip", "link", "add", link_, "type", "veth", "peer", "name", peer_link, "netns", name_}) &&
                 step({"ip", "addr", "add", local_address() + "/24", "dev", link_}) &&
                 step({"ip", "link", "set", link_, "up"}) &&
                 step({"ip", "-n", name_, "addr", "add", remote_address() + "/24", "dev", peer_link}) &&
                 step({"ip", "-n", name_, "link", "set", peer_link, "up"}) &&
                 step({"ip", "-n", name_, "link", "set", "lo", "up"});
    }
    ~NetworkNamespacePair() {
        // Deleting the namespace deletes its end of the pair, and with it ours.
        run_program({"ip", "link", "del", link_}, 10000);
        run_program({"ip", "netns", "del", name_}, 10000);
    }
    NetworkNamespacePair(const NetworkNamespacePair&) = delete;
    NetworkNamespacePair& operator=(const NetworkNamespacePair&) = delete;

    bool ready() const { return ready_; }
    // The argv prefix that runs a program in the other namespace.
    std::vector<std::string> run_remote_prefix() const { return {"ip", "netns", "exec", name_}; }
    const std::string& error() const { return error_; }
    static std::string local_address() { return "10.231.0.1"; }
    static std::string remote_address() { return "10.231.0.2"; }
    // One more address of the other namespace, 10.231.0.(10 + n), for a
    // test that needs peers of distinct addresses there; empty on failure.
    std::string add_remote_address(int n) {
        const std::string address = "10.231.0." + std::to_string(10 + n);
        if (!step({"ip", "-n", name_, "addr", "add", address + "/24", "dev", link_ + "p"})) return {};
        return address;
    }

    // Moves the calling thread into the other namespace; false on failure.
    bool enter_remote() const {
        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return entered;
    }

private:
    bool step(const std::vector<std::string>& argv) {
        const run_result_t result = run_program(argv, 10000);
        if (result.status == 0) return true;
        error_ = argv[0];
        for (std::size_t i = 1; i < argv.size(); ++i) error_ += " " + argv[i];
        error_ += ": " + result.output;
        return false;
    }

    std::string name_;
    std::string link_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace qv_test
