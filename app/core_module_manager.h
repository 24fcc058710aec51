#pragma once
// The GUI side of the module host: it owns the toolkit-free CoreHost, sets the
// core-wide switches, creates and starts the 22 core modules, and pumps the
// core on the GUI thread whenever the message queue receives work from any
// thread, every 3 ms while work keeps arriving (without wake-up events then),
// when the toolkit is idle while a drain left work behind, and otherwise when
// a core timer is due (at least once a second).
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/common/core_host.h"
#include "core/common/interface_message_callback.h"
#include "core/network/http_connection.h"
#include "core/network/ftp_client.h"
#include "core/network/ftp_data_connection.h"
#include "core/network/http_server_impl.h"
#include "core/network/interface_ftp_client_protocol.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/network/interface_http_server.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_socket_func_template.h"
#include "core/network/interface_soap_client.h"
#include "core/network/interface_soap_hold.h"
#include "core/network/soap_wire.h"
#include "core/network/interface_socket_tcp_callback_template.h"
#include "core/network/interface_udp_callback.h"
#include "core/network/interface_wire.h"
#include "core/network/interface_qmip_udp_client_protocol.h"
#include "core/network/interface_wire_callback_templates.h"
#include "core/services/interface_tracker_client.h"

#include <wx/event.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

// The wake-up event a posting thread queues to the host (no payload, id 0).
wxDECLARE_EVENT(EVT_CORE_WAKEUP, wxThreadEvent);

class CoreModuleManager : public wxEvtHandler, public Core_Common::InterfaceMessageCallback {
public:
    // Fills the host's module table; the program's own table by default.
    using module_table_t = std::function<void(Core_Common::CoreHost&)>;

    // The least time between two timer ticks; a timer due sooner waits for it.
    static constexpr int tick_period_ms = 10;
    // While work keeps arriving, ticks come this often and take everything
    // posted meanwhile: posting threads queue no wake-up event then. A
    // download at full speed otherwise woke the window's thread for every
    // few blocks, and each wake-up cost a turn of the toolkit's loop, which
    // used as much processor time as the core's work in it. A peer keeps far
    // more than these milliseconds of requests in flight at any speed.
    static constexpr int paced_tick_period_ms = 3;
    // The longest time between two timer ticks when no core timer is due and
    // no message waits. Timers armed between ticks bring the tick forward
    // (the queue's earlier-due hook) and posted messages wake the pump, so
    // this is only a safety net: an idle program wakes once a second.
    static constexpr int idle_tick_period_ms = 1000;
    // The most message work one tick does before the toolkit gets its turn
    // (the window stays responsive at full download speed); the rest waits
    // for the toolkit's next idle time, after the events that came meanwhile.
    static constexpr std::int64_t tick_drain_budget_ms = 10;
    // The idle time-out every new peer socket starts with.
    static constexpr unsigned peer_idle_timeout_seconds = 60;
    // The least time between two datagrams the UDP send thread sends.
    static constexpr unsigned udp_send_interval_ms = 10;

    // Registers the wake-up, sets the core switches, creates, initialises and
    // starts every module, and only then starts the tick timer.
    explicit CoreModuleManager(bool debug_mode, module_table_t table = {});
    // Stops the timer, then stops, uninitialises and deletes every module and
    // removes the wake-up registration.
    ~CoreModuleManager() override;

    // Callable from any thread: queues one wake-up event to the host, unless
    // ticks are paced (a tick is planned soon and takes the message). Does no
    // core work itself.
    void on_message_posted() override;

    // One pump of the core, then the timer set for the next tick; only on
    // the GUI thread (any other thread ends in Core_Common::crash).
    void core_tick();
    // Ticks run for wake-ups and core_tick calls only from now on (tests).
    void stop_timer();
    // Called at the end of every core_tick from now on; an empty function:
    // none. Replacing or clearing it from within the call is allowed.
    void set_tick_observer(std::function<void()> observer);

    // The application's debug mode, which also switches on the remote panel.
    bool debug_mode() const { return debug_mode_; }
    Core_Common::CoreHost& host() { return host_; }
    wxTimer& timer() { return timer_; }
    // When the timer set last is to fire.
    std::chrono::steady_clock::time_point planned_tick() const { return planned_tick_; }
    // Wake-ups requested by posting threads, and ticks run for them.
    unsigned wakeups_requested() const { return wakeups_requested_.load(); }
    unsigned wakeup_ticks() const { return wakeup_ticks_; }
    unsigned timer_ticks() const { return timer_ticks_; }
    // Ticks run in the toolkit's idle time for work a drain left behind.
    unsigned idle_ticks() const { return idle_ticks_; }
    // Wake-up events queued to the host (those a paced tick took are not).
    unsigned wakeup_events() const { return wakeup_events_.load(); }
    // Whether ticks are paced now (posting threads queue no wake-up).
    bool paced() const { return paced_.load(); }

private:
    void init_core();
    void create_core_modules();
    // Raises the open-file limit and sizes the wire layer's connection
    // limits from it.
    void limit_connections();
    void join_socket_and_wire_layers();
    void install_wire_callbacks();
    void on_core_event(wxEvent& event);
    // Takes the work a drain left behind, once the toolkit has handled its
    // own events, and asks for more idle time while some is still left.
    void on_idle(wxIdleEvent& event);
    // Sets the one-shot timer for the earliest core timer's due time, within
    // tick_period_ms and idle_tick_period_ms; paced_tick_period_ms (pacing)
    // while wake-ups came since the last planning, tick_period_ms while a
    // message waits. A tick already planned as early stays.
    void schedule_tick();

    bool debug_mode_;
    Core_Common::CoreHost host_;
    module_table_t table_;
    // The two adaptors that join the socket layer and the wire layer.
    Core_Wire::InterfaceSocketTCPCallbackTemplate<Core_Wire::InterfaceWire> socket_callback_;
    Core_Wire::InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket> socket_func_;
    // The protocols' adaptors in the wire layer's protocol table.
    Core_Wire::InterfaceWireCallbackPeerTemplate<Core_BitTorrent::InterfaceBitTorrentProtocol> peer_adaptor_;
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_SOAPClient::InterfaceSOAPClient> soap_client_adaptor_;
    Core_Wire::InterfaceWireCallbackServerTemplate<Core_SOAPServer::InterfaceSOAPHold> soap_hold_adaptor_;
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_HTTPClient::InterfaceHTTPClientProtocol> http_client_adaptor_;
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_FTPClient::InterfaceFTPClientProtocol> ftp_control_adaptor_;
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_FTPClient::InterfaceFTPDataProtocol> ftp_data_adaptor_;
    Core_Wire::InterfaceWireCallbackServerTemplate<Core_HTTPServer::InterfaceHTTPServer> http_server_adaptor_;
    // The receivers of the UDP socket's datagrams, offered in this order.
    Core_Wire::InterfaceUDPCallbackTemplate<Core_TrackerClient::InterfaceTrackerClient> tracker_udp_adaptor_;
    Core_Wire::InterfaceUDPCallbackTemplate<Core_BitTorrent::p2sp_udp_client_interface> p2sp_udp_adaptor_;
    Core_Wire::InterfaceUDPCallbackTemplate<Core_QMIPClient::InterfaceQMIPUDPClientProtocol> qmip_udp_adaptor_;
    // Each entry of the protocol table this object fills, with its adaptor.
    std::vector<std::pair<Core_Wire::wire_protocol_enum, Core_Wire::InterfaceWireCallback*>> protocol_table();
    wxTimer timer_;
    bool timer_stopped_ = false;
    std::function<void()> tick_observer_;
    unsigned wakeups_seen_ = 0;  // wakeups_requested_ when the last tick was planned
    std::chrono::steady_clock::time_point planned_tick_;
    std::atomic<unsigned> wakeups_requested_{0};
    std::atomic<unsigned> wakeup_events_{0};
    // Set by the GUI thread while a paced tick is planned; posting threads
    // read it after they counted their wake-up request, the GUI thread reads
    // the count after it cleared it, so a request is never lost between them.
    std::atomic<bool> paced_{false};
    unsigned wakeup_ticks_ = 0;
    unsigned timer_ticks_ = 0;
    unsigned idle_ticks_ = 0;
    // The last drain left messages behind: the next idle time takes them.
    bool drain_left_work_ = false;
    // The application whose idle events run those ticks (none without one).
    wxEvtHandler* idle_source_ = nullptr;
};
