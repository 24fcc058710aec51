#pragma once
// The network core with the FTP client's two adaptors on their wire slots,
// an owner that records what the client tells it, and a real FTP server
// (Debian's pyftpdlib) started for one test with a temporary root.
#include "core/network/ftp_client.h"
#include "core/network/ftp_data_connection.h"
#include "core/network/interface_ftp_client_callback.h"
#include "core/network/interface_ftp_client_protocol.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/wire_protocol_table.h"
#include "platform/process_spawn.h"
#include "tests/core/network/proxy_programs.h"
#include "tests/core/network/wire_stack.h"

#include <fstream>
#include <string>
#include <vector>

namespace qv_test {

class FTPClientStack : public WireStack {
public:
    FTPClientStack() {
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_ftp_control, &control_);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_ftp_data, &data_);
    }

private:
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_FTPClient::InterfaceFTPClientProtocol> control_;
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_FTPClient::InterfaceFTPDataProtocol> data_;
};

// Records every callback. It closes the control connection on the first
// reply that set an error, and takes the body's bytes out as they arrive,
// checking that the position names the offset of each batch.
class RecordingFTPOwner : public Core_FTPClient::InterfaceFTPClientCallback {
public:
    std::vector<std::string> events;
    std::vector<std::string> commands;
    std::vector<Core_FTPClient::ftp_reply_t> replies;
    std::string body;
    std::uint64_t range_start = 0;
    bool positions_ok = true;
    // Closes the client from inside the first body callback.
    bool close_in_body = false;

    bool finished() const {
        for (const std::string& e : events)
            if (e == "closed" || e == "complete") return true;
        return false;
    }

    void on_command(Core_FTPClient::FTPClient*, const std::string& command) override { commands.push_back(command); }
    bool on_reply(Core_FTPClient::FTPClient* client, const Core_FTPClient::ftp_reply_t& reply) override {
        replies.push_back(reply);
        return !client->status().error;
    }
    void on_body_data(Core_FTPClient::FTPClient* client, const Core_FTPClient::ftp_body_t& holder) override {
        if (holder.position != range_start + body.size()) positions_ok = false;
        body += *holder.data;
        holder.data->clear();
        if (close_in_body) client->close();
    }
    void on_control_connected(Core_FTPClient::FTPClient*) override { events.push_back("connected"); }
    void on_control_connect_failed(Core_FTPClient::FTPClient*) override { events.push_back("connect_failed"); }
    void on_closed(Core_FTPClient::FTPClient*) override { events.push_back("closed"); }
    void on_data_connect_failed(Core_FTPClient::FTPClient*) override { events.push_back("data_connect_failed"); }
    void on_transfer_complete(Core_FTPClient::FTPClient*) override { events.push_back("complete"); }
};

// pyftpdlib on 127.0.0.1 serving a temporary root read-only: anonymous, and
// the user "fetcher" with the password "secret".
class PyFTPServer {
public:
    static constexpr const char* python = "/usr/bin/python3";

    static bool available() {
        return platform::run_process({python, "-c", "import pyftpdlib"}, 20000) == 0;
    }

    PyFTPServer() : program_("127.0.0.1") {}

    bool start() {
        static const char* script =
            "import sys, logging\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "logging.basicConfig(level=logging.CRITICAL)\n"
            "a = DummyAuthorizer()\n"
            "a.add_user('fetcher', 'secret', sys.argv[2], perm='elr')\n"
            "a.add_anonymous(sys.argv[2])\n"
            "class H(FTPHandler):\n"
            "    authorizer = a\n"
            "    auth_failed_timeout = 0\n"
            "FTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
        root_ = program_.dir().file("root");
        std::filesystem::create_directories(root_);
        return program_.start({python, "-c", script, std::to_string(program_.port()), root_});
    }

    // Writes a file below the served root.
    void put(const std::string& relative, const std::string& bytes) const {
        const std::filesystem::path path = std::filesystem::path(root_) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string url(const std::string& path) const {
        return "ftp://127.0.0.1:" + std::to_string(program_.port()) + path;
    }

private:
    ProxyProgram program_;
    std::string root_;
};

}  // namespace qv_test
