#pragma once
// The toolkit-free module host: the module table, the fixed start-up and
// shutdown order, and the core tick that pumps the timers and messages.
// The GUI owns one (CoreModuleManager) and drives it from a 10 ms timer and
// its wake-up event; tests and tools drive it directly.
#include "core/common/interface_message_callback.h"
#include "core/common/interface_module.h"
#include "core/common/message_queue.h"
#include "core/common/singleton.h"
#include "core/common/tick_watch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Core_Common {

// The modules in the order in which the host creates, initialises and starts
// them. The log, message and timer modules come first, so they exist before
// every other module initialises and still exist while it uninitialises.
inline constexpr std::array<const char*, 22> core_module_order = {
    "Core_Common::InterfaceLog",
    "Core_Common::InterfaceMessage",
    "Core_Common::InterfaceTimer",
    "Core_Common::InterfaceClientStatus",
    "Core_Common::InterfaceTest",
    "Core_Common::Crypto",
    "Core_Socket::InterfaceSocket",
    "Core_Wire::InterfaceWire",
    "Core_BitTorrent::InterfaceBitTorrent",
    "Core_BitTorrent::InterfaceBitTorrentProtocol",
    "Core_TrackerClient::InterfaceTrackerClient",
    "Core_P2SPClient::InterfaceP2SPClient",
    "Core_SOAPClient::InterfaceSOAPClient",
    "Core_QMIPClient::InterfaceQMIPClient",
    "Core_SOAPServer::InterfaceSOAPServer",
    "Core_MultiDownload::InterfaceMultiDownload",
    "Core_HTTPClient::InterfaceHTTPClientProtocol",
    "Core_CachedFile::InterfaceCachedFile",
    "Core_HTTPServer::InterfaceHTTPServer",
    "Core_TaskManage::InterfaceTaskManage",
    "Core_RemoteAccess::InterfaceRemoteAccess",
    "Core_UPNP::InterfaceUPNP",
};

// Stopped before all others, in this order, so that no task, socket or
// connection work is left when the message module drains for the last time.
inline constexpr std::array<const char*, 3> core_modules_stopped_first = {
    "Core_TaskManage::InterfaceTaskManage",
    "Core_Socket::InterfaceSocket",
    "Core_Wire::InterfaceWire",
};

class CoreHost {
public:
    // Creates one module. The factory of a module class also replaces the
    // class's existing instance (see replace_singleton).
    using factory_t = std::function<InterfaceModule*()>;

    // wake (may be null) becomes the message queue's wake-up at once, before
    // anything of the core exists, and stays registered until the modules are
    // gone. Its on_message_posted is called from posting threads and must
    // arrange for core_tick to run soon on the pumping thread.
    explicit CoreHost(InterfaceMessageCallback* wake = nullptr);
    // Shuts down when that has not been done.
    ~CoreHost();
    CoreHost(const CoreHost&) = delete;
    CoreHost& operator=(const CoreHost&) = delete;

    // Adds a module to the table; modules are created in registration order.
    void register_module(std::string name, factory_t factory);
    template <class T>
    void register_module(std::string name) {
        register_module(std::move(name), &replace_singleton<T>);
    }

    // Deletes the existing instance of T (through its virtual destructor),
    // creates a new one and makes it the instance.
    template <class T>
    static InterfaceModule* replace_singleton() {
        if (T* old = Singleton<T>::instance()) delete old;
        T* module = new T();
        Singleton<T>::set_instance(module);
        return module;
    }

    // Creates every registered module in table order and names it; an earlier
    // module list of this host is deleted first.
    void create_modules();
    // do_initialize on every module in list order, on the calling thread,
    // which becomes the pumping thread (the timer module makes it the owner
    // of the main timer queue).
    void initialize_modules();
    // do_start on every module in list order.
    void start_modules();
    // The three above.
    void start_core();

    // One core tick, on the pumping thread only (another thread is a fatal
    // error): the main timer queue's tick, then the message queue's drain
    // when the queue exists, within the tick's drain budget.
    void core_tick();
    // The drain budget of a tick (milliseconds; the queue's own budget
    // unless set). A pump that keeps its toolkit responsive sets a short
    // one and ticks again soon while messages are left.
    void set_drain_budget_ms(std::int64_t budget_ms) { drain_budget_ms_ = budget_ms; }
    // Ticks are watched (see TickWatch) while the debug switch is on or a
    // caller asked for it here (a test, a benchmark): the readings cost four
    // system calls a tick (some 6 us), so no tick is watched otherwise.
    void set_ticks_watched(bool watched) { ticks_watched_ = watched; }
    const TickWatch& tick_watch() const { return tick_watch_; }
    void reset_tick_watch() { tick_watch_.reset(); }
    // The longest core tick watched (microseconds, by the installed clock).
    std::int64_t longest_tick_us() const { return tick_watch_.longest().wall_us; }
    // What held that tick longest: " (slowest: NAME, N us)", or empty.
    const std::string& longest_tick_cause() const { return tick_watch_.longest().cause; }
    // The watched tick that used the most processor time on its thread
    // (microseconds), and what held it longest. On a loaded machine a tick's
    // length is mostly the time its thread waited for a processor; its
    // processor time is the work it did.
    std::int64_t busiest_tick_cpu_us() const { return tick_watch_.busiest().cpu_us; }
    const std::string& busiest_tick_cause() const { return tick_watch_.busiest().cause; }
    // Ticks shorter than this are not worth a log line.
    static constexpr std::int64_t longest_tick_log_floor_us = TickWatch::log_floor_us;

    // prepare_stop in list order; stop on the task manager, socket and wire
    // modules, then on all in list order; uninitialise in reverse list order;
    // delete in list order; clear the wake-up registration. Once.
    void shutdown();

    const std::vector<InterfaceModule*>& modules() const { return modules_; }
    // The module of that name, or null.
    InterfaceModule* find(std::string_view name) const;

private:
    struct entry_t {
        std::string name;
        factory_t factory;
    };

    void delete_modules();

    InterfaceMessageCallback* wake_;
    std::vector<entry_t> table_;
    std::vector<InterfaceModule*> modules_;
    std::uint32_t pump_thread_;
    bool shut_down_ = false;
    bool ticks_watched_ = false;
    TickWatch tick_watch_;
    std::int64_t drain_budget_ms_ = MessageQueue::drain_budget_ms;
};

}  // namespace Core_Common
