#include "app/core_module_manager.h"

#include "app/app_log.h"
#include "app/core_module_table.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/base/task_event_texts.h"
#include "core/common/core_globals.h"
#include "core/common/message_queue.h"
#include "core/common/string_utils.h"
#include "core/common/timer_queue.h"
#include "core/network/connection_budget.h"
#include "core/network/socket_peer.h"
#include "core/network/udp_pool.h"
#include "core/network/udp_send_thread.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_protocol_table.h"
#include "platform/open_file_limit.h"

#include <wx/app.h>

#include <algorithm>

wxDEFINE_EVENT(EVT_CORE_WAKEUP, wxThreadEvent);

namespace {

// The remote panel's login, set only in debug mode.
constexpr const char* panel_user = "qpmvrtlkaxnbzhecuy";
constexpr const char* panel_password = "nbqxleprtvkzmohag";

}  // namespace

CoreModuleManager::CoreModuleManager(bool debug_mode, module_table_t table)
    : debug_mode_(debug_mode),
      host_(this),
      table_(table ? std::move(table) : module_table_t(&register_core_modules)),
      timer_(this) {
    Bind(wxEVT_TIMER, &CoreModuleManager::on_core_event, this);
    Bind(EVT_CORE_WAKEUP, &CoreModuleManager::on_core_event, this);
    // Idle events go to the application (and its windows), not to other
    // handlers.
    idle_source_ = wxAppConsole::GetInstance();
    if (idle_source_) idle_source_->Bind(wxEVT_IDLE, &CoreModuleManager::on_idle, this);
    host_.set_drain_budget_ms(tick_drain_budget_ms);
    init_core();
    // A timer armed between ticks (by the window, say) may be due before the
    // planned tick.
    if (Core_Common::TimerQueue* timers = Core_Common::TimerQueue::main())
        timers->set_earlier_due_hook([this] { schedule_tick(); });
    // No tick runs before every module has started.
    schedule_tick();
}

CoreModuleManager::~CoreModuleManager() {
    stop_timer();
    if (idle_source_) idle_source_->Unbind(wxEVT_IDLE, &CoreModuleManager::on_idle, this);
    if (Core_Common::TimerQueue* timers = Core_Common::TimerQueue::main()) timers->set_earlier_due_hook({});
    // Stops, uninitialises and deletes the modules (clearing their instance
    // pointers), then removes the wake-up registration.
    host_.shutdown();
    // The layers no longer reach this object's adaptors.
    if (Core_Socket::socket_callback() == &socket_callback_) Core_Socket::set_socket_callback(nullptr);
    if (Core_Wire::socket_func() == &socket_func_) Core_Wire::set_socket_func(nullptr);
    for (const auto& [protocol, adaptor] : protocol_table())
        if (Core_Wire::wire_callback(protocol) == adaptor) Core_Wire::set_wire_callback(protocol, nullptr);
    Core_BitTorrent::set_event_text_function({});
    // Wake-ups queued meanwhile must not reach a destroyed handler.
    DeletePendingEvents();
    app_log_owner_blocking_calls(L"at the exit");
}

void CoreModuleManager::init_core() {
    using namespace Core_Common;
    core_debug_enabled = true;
    core_globals.client_version = L"1.9";
    core_globals.remote_panel_enabled = debug_mode_;
    core_globals.panel_user = debug_mode_ ? panel_user : "";
    core_globals.panel_password = debug_mode_ ? panel_password : "";
    core_globals.http_request_bodies_allowed = true;
    core_globals.language = L"en_US";
    // Task events are kept with their texts (the remote panel's Log tab).
    Core_BitTorrent::set_event_text_function(&Core_BitTorrent::english_event_text);
    create_core_modules();
    host_.start_modules();
}

void CoreModuleManager::create_core_modules() {
    table_(host_);
    host_.create_modules();
    // Settings of the lower layers that their modules read while they
    // initialise: peer sockets close after 60 idle seconds, and datagrams
    // leave at least 10 ms apart.
    Core_Socket::set_default_idle_timeout(peer_idle_timeout_seconds);
    Core_Socket::set_udp_send_interval(udp_send_interval_ms);
    host_.initialize_modules();
    limit_connections();
    join_socket_and_wire_layers();
    install_wire_callbacks();
}

void CoreModuleManager::limit_connections() {
    // Before the first socket opens: strangers' connections can then never
    // take the descriptors that the data files need.
    const std::uint64_t open_files = platform::raise_open_file_limit();
    const Core_Wire::wire_connection_limit_t limits = Core_Wire::connection_limits_for(open_files);
    Core_Wire::set_connection_limits(limits);
    if (debug_mode_)
        app_log(L"open file limit " + std::to_wstring(open_files) + L": at most " +
                std::to_wstring(limits.max_connected) + L" connections, " + std::to_wstring(limits.max_incoming) +
                L" incoming, " + std::to_wstring(limits.max_half_open) + L" half-open");
}

void CoreModuleManager::join_socket_and_wire_layers() {
    Core_Socket::set_socket_callback(&socket_callback_);
    Core_Wire::set_socket_func(&socket_func_);
}

std::vector<std::pair<Core_Wire::wire_protocol_enum, Core_Wire::InterfaceWireCallback*>>
CoreModuleManager::protocol_table() {
    // In the order the entries are filled: the peer protocol first, so an
    // incoming link is offered to it before the RPC server and the HTTP server.
    return {
        {Core_Wire::wire_protocol_bittorrent_peer, &peer_adaptor_},
        {Core_Wire::wire_protocol_soap_client, &soap_client_adaptor_},
        {Core_Wire::wire_protocol_soap_server, &soap_hold_adaptor_},
        {Core_Wire::wire_protocol_http_client, &http_client_adaptor_},
        {Core_Wire::wire_protocol_ftp_control, &ftp_control_adaptor_},
        {Core_Wire::wire_protocol_ftp_data, &ftp_data_adaptor_},
        {Core_Wire::wire_protocol_http_server, &http_server_adaptor_},
    };
}

void CoreModuleManager::install_wire_callbacks() {
    for (const auto& [protocol, adaptor] : protocol_table()) Core_Wire::set_wire_callback(protocol, adaptor);
    // The UDP receivers in the order a datagram is offered to them: the
    // tracker client first, then the extra UDP sources, then the IP helper's
    // probe.
    Core_Wire::register_udp_callback(&tracker_udp_adaptor_);
    Core_Wire::register_udp_callback(&p2sp_udp_adaptor_);
    Core_Wire::register_udp_callback(&qmip_udp_adaptor_);
}

void CoreModuleManager::on_message_posted() {
    ++wakeups_requested_;
    // Counted first: a GUI thread that stops pacing after this read sees the
    // request and goes on pacing (schedule_tick).
    if (paced_.load()) return;
    ++wakeup_events_;
    QueueEvent(new wxThreadEvent(EVT_CORE_WAKEUP, 0));
}

void CoreModuleManager::core_tick() {
    const std::int64_t longest_before = host_.longest_tick_us();
    const std::int64_t busiest_before = host_.busiest_tick_cpu_us();
    const std::uint64_t waiting_before = host_.tick_watch().counts().waiting_ticks;
    host_.core_tick();
    // Messages the drain's budget left wait for a tick right after the
    // toolkit's own events, not for the timer: the toolkit's next idle time.
    // Not a wake-up event: the toolkit runs the events queued to a handler
    // one after the other until none is left, so a tick that queued one for
    // the next kept the window from its own events (a ping, a repaint) for
    // as long as the backlog lasted, a second and more at full speed.
    const Core_Common::MessageQueue* messages = Core_Common::MessageQueue::current();
    drain_left_work_ = messages && messages->size() > 0 && !timer_stopped_ && idle_source_;
    if (drain_left_work_) wxWakeUpIdle();
    schedule_tick();
    // The core's log has no output in the program, so a new longest tick
    // worth noting also goes to the application log (debug mode only).
    const std::int64_t longest = host_.longest_tick_us();
    if (debug_mode_ && longest > longest_before && longest >= Core_Common::CoreHost::longest_tick_log_floor_us)
        app_log(L"longest core tick so far: " + std::to_wstring(longest) + L" us" +
                Core_Common::utf8_to_wide(host_.longest_tick_cause()));
    const std::int64_t busiest = host_.busiest_tick_cpu_us();
    if (debug_mode_ && busiest > busiest_before && busiest >= Core_Common::CoreHost::longest_tick_log_floor_us)
        app_log(L"busiest core tick so far: " + std::to_wstring(busiest) + L" us on the CPU" +
                Core_Common::utf8_to_wide(host_.busiest_tick_cause()));
    // A tick that waited held the window for as long as it waited.
    if (debug_mode_ && host_.tick_watch().counts().waiting_ticks > waiting_before)
        app_log(L"core tick waited: " +
                Core_Common::utf8_to_wide(Core_Common::TickWatch::describe(host_.tick_watch().last_waiting())));
    if (tick_observer_) {
        // A copy: the observer may replace or clear itself.
        const std::function<void()> observer = tick_observer_;
        observer();
    }
}

void CoreModuleManager::set_tick_observer(std::function<void()> observer) {
    tick_observer_ = std::move(observer);
}

void CoreModuleManager::stop_timer() {
    timer_stopped_ = true;
    // No timer tick would take a posted message any more.
    paced_.store(false);
    timer_.Stop();
}

void CoreModuleManager::schedule_tick() {
    if (timer_stopped_) return;
    std::int64_t wait = idle_tick_period_ms;
    const Core_Common::MessageQueue* messages = Core_Common::MessageQueue::current();
    unsigned wakeups = wakeups_requested_.load();
    bool busy = wakeups != wakeups_seen_;
    if (!busy && paced_.load()) {
        // Nothing came since the last tick: posts wake the pump again. A
        // request counted before the switch was read as paced shows in the
        // count read after it.
        paced_.store(false);
        wakeups = wakeups_requested_.load();
        busy = wakeups != wakeups_seen_;
    }
    wakeups_seen_ = wakeups;
    if (busy) {
        // Work keeps arriving: the next tick comes soon and takes whatever is
        // posted until then, without a wake-up event per post.
        paced_.store(true);
        wait = paced_tick_period_ms;
    } else if (messages && messages->size() > 0) {
        // The toolkit runs wake-up events only when it is otherwise idle,
        // which under load can be late (messages a drain left behind also
        // get a wake-up of their own, queued by core_tick).
        wait = tick_period_ms;
    } else if (const Core_Common::TimerQueue* timers = Core_Common::TimerQueue::main()) {
        const std::int64_t due = timers->next_due_in_ms();
        if (due >= 0) wait = std::clamp<std::int64_t>(due, tick_period_ms, idle_tick_period_ms);
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    if (timer_.IsRunning() && planned_tick_ <= at) return;
    planned_tick_ = at;
    timer_.StartOnce(static_cast<int>(wait));
}

void CoreModuleManager::on_idle(wxIdleEvent& event) {
    // The application's other idle handlers see the event too.
    event.Skip();
    if (!drain_left_work_ || timer_stopped_) return;
    ++idle_ticks_;
    core_tick();
    // The toolkit asks again only when no event of its own waits.
    if (drain_left_work_) event.RequestMore();
}

void CoreModuleManager::on_core_event(wxEvent& event) {
    if (event.GetEventType() == wxEVT_TIMER)
        ++timer_ticks_;
    else
        ++wakeup_ticks_;
    core_tick();
}
