/*
 * Builds a linked pair of network namespaces by running the ip command, then moves the calling
 * thread into the first. The constructor clears leftovers, adds the namespaces, the link, its
 * addresses and its up state in that order, and stops at the first failure with error_ set. Each
 * name is recorded once its namespace exists, so the destructor deletes only what was made.
 */
#include "tests/e2e/private_network.h"

#include "tests/app/process_helpers.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace qv_e2e {
namespace {

constexpr const char* name_prefix = "qv-e2e-";

// Namespaces left by a test process that no longer runs (one that crashed
// before its clean-up): named qv-e2e-<process id>-<n>-<a or b>.
void delete_stale_namespaces() {
    const qv_test::run_result_t listed = qv_test::run_program({"ip", "netns", "list"}, 10000);
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(name_prefix, 0) != 0) continue;
        const std::string rest = name.substr(std::char_traits<char>::length(name_prefix));
        // Parsing stops at the dash: "4711-0-a" gives 4711. Text without a leading number gives 0,
        // which the next test skips.
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH proves it
        // gone; EPERM means it lives under another user, so its namespace stays.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            qv_test::run_program({"ip", "netns", "delete", name}, 10000);
    }
}

}  // namespace

bool PrivateNetwork::is_root() { return ::geteuid() == 0; }

bool PrivateNetwork::run(const std::vector<std::string>& argv) {
    const qv_test::run_result_t result = qv_test::run_program(argv, 10000);
    if (result.status == 0) return true;
    std::string command;
    for (const std::string& a : argv) command += a + " ";
    error_ = command + "failed: " + result.output;
    return false;
}

PrivateNetwork::PrivateNetwork() {
    static std::atomic<int> made{0};
    delete_stale_namespaces();
    // The counter keeps names apart within one process: in process 4711 the first object uses
    // qv-e2e-4711-0, the second qv-e2e-4711-1.
    const std::string base = name_prefix + std::to_string(::getpid()) + "-" + std::to_string(made++);
    // Made inside the namespaces, so the machine's own never sees the
    // pair: it is created in the first with its other end in the second.
    if (!run({"ip", "netns", "add", base + "-a"})) return;
    first_ = base + "-a";
    if (!run({"ip", "netns", "add", base + "-b"})) return;
    second_ = base + "-b";
    if (!run({"ip", "-n", first_, "link", "add", "qv0", "type", "veth", "peer", "name", "qv1", "netns", second_}) ||
        !run({"ip", "-n", first_, "addr", "add", std::string(first_ip) + "/24", "dev", "qv0"}) ||
        !run({"ip", "-n", second_, "addr", "add", std::string(second_ip) + "/24", "dev", "qv1"}))
        return;
    for (const std::string& ns : {first_, second_}) {
        if (!run({"ip", "-n", ns, "link", "set", "lo", "up"})) return;
    }
    if (!run({"ip", "-n", first_, "link", "set", "qv0", "up"}) || !run({"ip", "-n", second_, "link", "set", "qv1", "up"}))
        return;
    // Opened before setns, because afterwards this path would lead to the new namespace and the
    // way back would be lost.
    home_namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + first_).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_namespace_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        error_ = "could not enter the namespace " + first_;
        if (target >= 0) ::close(target);
        return;
    }
    ::close(target);
}

PrivateNetwork::~PrivateNetwork() {
    // setns moves only the calling thread, so the object must be destroyed on the thread that made
    // it.
    if (home_namespace_ >= 0) {
        ::setns(home_namespace_, CLONE_NEWNET);
        ::close(home_namespace_);
    }
    // The veth pair goes with its namespaces.
    if (!second_.empty()) qv_test::run_program({"ip", "netns", "delete", second_}, 10000);
    if (!first_.empty()) qv_test::run_program({"ip", "netns", "delete", first_}, 10000);
}

}  // namespace qv_e2e
