#pragma once
// The network core as the program runs it, on the test thread as the core's
// thread: message, timer, client-status, socket and wire modules driven by a
// module host, the socket and wire layers joined, and fake protocols in the
// wire layer's protocol table (client adaptor at 1, server adaptor at 2,
// peer adaptor at 20).
#include "core/common/core_host.h"
#include "core/common/interface_client_status.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_socket_func_template.h"
#include "core/network/interface_socket_tcp_callback_template.h"
#include "core/network/interface_wire.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/network/socket_peer.h"
#include "core/network/wire_protocol_table.h"
#include "tests/support/wait_until.h"
#include "tests/core/network/wire_test_protocol.h"
#include "tests/support/shell.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qv_test {

using FakeClientModule = FakeWireModule<1>;
using FakeServerModule = FakeWireModule<2>;
using FakePeerModule = FakeWireModule<20>;

class WireStack {
public:
    // Sockets whose idle time-out is not the point of a test stay open.
    explicit WireStack(bool start = true) {
        FakeClientModule::reset();
        FakeServerModule::reset();
        FakePeerModule::reset();
        Core_Socket::set_default_idle_timeout(60);
        host_.register_module<Core_Common::InterfaceMessage>("Core_Common::InterfaceMessage");
        host_.register_module<Core_Common::InterfaceTimer>("Core_Common::InterfaceTimer");
        host_.register_module<Core_Common::InterfaceClientStatus>("Core_Common::InterfaceClientStatus");
        host_.register_module<Core_Socket::InterfaceSocket>("Core_Socket::InterfaceSocket");
        host_.register_module<Core_Wire::InterfaceWire>("Core_Wire::InterfaceWire");
        host_.create_modules();
        host_.initialize_modules();
        Core_Socket::set_socket_callback(&socket_callback_);
        Core_Wire::set_socket_func(&socket_func_);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &peer_);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_client, &client_);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_server, &server_);
        if (start) host_.start_modules();
    }
    ~WireStack() {
        shutdown();
        FakeClientModule::reset();
        FakeServerModule::reset();
        FakePeerModule::reset();
    }
    WireStack(const WireStack&) = delete;
    WireStack& operator=(const WireStack&) = delete;

    void start() { host_.start_modules(); }
    void shutdown() {
        host_.shutdown();
        Core_Socket::set_socket_callback(nullptr);
        Core_Wire::set_socket_func(nullptr);
        Core_Wire::clear_wire_callbacks();
    }

    // One core tick.
    void tick() { host_.core_tick(); }
    // Ticks until the condition holds; false after the time limit.
    template <class Predicate>
    bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return pump_before(std::chrono::steady_clock::now() + limit * hang_limit_scale, done);
    }
    // As pump_until, moving a fake clock on 2 ms before every look so that
    // its timers come due.
    template <class Clock, class Predicate>
    bool pump_until_advancing(Clock& clock, Predicate done,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return pump_until(
            [&] {
                clock.advance(2);
                return done();
            },
            limit);
    }
    void pump_for(std::chrono::milliseconds time) {
        pump_before(std::chrono::steady_clock::now() + time, [] { return false; });
    }
    // Ticks until the condition holds; false once `deadline` passed.
    template <class Predicate>
    bool pump_before(std::chrono::steady_clock::time_point deadline, Predicate done) {
        for (;;) {
            tick();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Runs a shell command on another thread while the core runs (for real
    // clients such as curl talking to the core's servers).
    command_result_t run_pumping(const std::string& command) {
        command_result_t result;
        std::atomic<bool> done{false};
        std::thread runner([&] {
            result = run_command(command);
            done = true;
        });
        pump_until([&] { return done.load(); }, std::chrono::seconds(30));
        runner.join();
        return result;
    }

    Core_Common::CoreHost& host() { return host_; }

private:
    Core_Common::CoreHost host_;
    Core_Wire::InterfaceSocketTCPCallbackTemplate<Core_Wire::InterfaceWire> socket_callback_;
    Core_Wire::InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket> socket_func_;
    Core_Wire::InterfaceWireCallbackClientTemplate<FakeClientModule> client_;
    Core_Wire::InterfaceWireCallbackServerTemplate<FakeServerModule> server_;
    Core_Wire::InterfaceWireCallbackPeerTemplate<FakePeerModule> peer_;
};

}  // namespace qv_test
