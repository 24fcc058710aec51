#pragma once
// Debian's lighttpd on 127.0.0.1 for the web-seed tests: it serves a folder
// on a free port with its own configuration (ranged requests as any static
// file server answers them), optionally over TLS with a self-signed
// certificate made by openssl, or with ranged requests switched off. Ended
// by its process id.
#include "platform/process_spawn.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qv_test {

inline constexpr const char* lighttpd_path = "/usr/sbin/lighttpd";

struct lighttpd_options_t {
    bool tls = false;
    bool ranges = true;
};

class LighttpdServer {
public:
    // Serves `root`; a port of 0 takes a free one.
    explicit LighttpdServer(const std::string& root, lighttpd_options_t options = {}, std::uint16_t port = 0)
        : port_(port ? port : unused_port()), options_(options) {
        std::ofstream conf(dir_.file("lighttpd.conf"));
        conf << "server.document-root = \"" << root << "\"\n"
             << "server.bind = \"127.0.0.1\"\n"
             << "server.port = " << port_ << "\n"
             << "server.errorlog = \"" << dir_.file("error.log") << "\"\n"
             << "server.pid-file = \"" << dir_.file("lighttpd.pid") << "\"\n"
             << "server.range-requests = \"" << (options.ranges ? "enable" : "disable") << "\"\n"
             << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
        if (options.tls) {
            const std::string pem = dir_.file("server.pem");
            const command_result_t made = run_command(
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + shell_quote(pem) +
                " -out " + shell_quote(pem + ".crt") + " 2>/dev/null && cat " + shell_quote(pem + ".crt") + " >> " +
                shell_quote(pem));
            if (made.status != 0) return;
            conf << "server.modules += (\"mod_openssl\")\n"
                 << "ssl.engine = \"enable\"\n"
                 << "ssl.pemfile = \"" << pem << "\"\n";
        }
        conf.close();
        pid_ = qv_test::spawn_test_program({lighttpd_path, "-D", "-f", dir_.file("lighttpd.conf")}, dir_.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
            ready_ = accepts_connections("127.0.0.1", port_);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LighttpdServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int code = 0;
        platform::wait_process(pid_, 5000, code);
    }
    LighttpdServer(const LighttpdServer&) = delete;
    LighttpdServer& operator=(const LighttpdServer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // The address of a path below the root ("/" for the root itself).
    std::string url(const std::string& path) const {
        return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string error_log() const { return read_bytes(dir_.file("error.log")); }

private:
    TempDir dir_;
    std::uint16_t port_;
    lighttpd_options_t options_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace qv_test
