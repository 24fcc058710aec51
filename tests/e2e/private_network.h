#pragma once
// Two network namespaces of one test, joined by a veth pair, with addresses
// that exist only there and no route out: for peers that refuse 127.x
// (Transmission), which then meet the program over 10.77.0.x. The test
// thread, and so every process it starts, moves into the first namespace;
// commands prefixed with in_second() run in the other. Owned by one test;
// both namespaces go with it. Needs root.
#include <string>
#include <vector>

namespace qv_e2e {

class PrivateNetwork {
public:
    static constexpr const char* first_ip = "10.77.0.1";
    static constexpr const char* second_ip = "10.77.0.2";

    // error() is empty once both namespaces are up and the test thread is
    // in the first.
    PrivateNetwork();
    // The test thread goes back to where it was; both namespaces are
    // deleted.
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    static bool is_root();
    const std::string& error() const { return error_; }
    // The argv prefix that runs a command in the second namespace.
    std::vector<std::string> in_second() const { return {"ip", "netns", "exec", second_}; }

private:
    bool run(const std::vector<std::string>& argv);

    std::string first_;
    std::string second_;
    std::string error_;
    int home_namespace_ = -1;  // the test thread's own, to return to
};

}  // namespace qv_e2e
