/*
 * Maps ports on a router from a background worker and keeps the results where other threads can
 * read them. A call to start_port_mapping stores the wanted values and starts the worker, which
 * copies them once, tries static_method and falls back to device_method when that fails. The
 * worker touches only the reference-counted shared state and process-wide data, not the working
 * object. Progress shows in two places: an atomic operation state with the outcome, and a running
 * flag with a condition variable that wait_result sleeps on. The free functions at the end forward
 * to the current working object, if there is one.
 */
#include "core/network/upnp_manage.h"

#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/network/firewall_store.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace Core_UPNP {

// Owned jointly by the working object and its worker, so it lives until the later of the two lets
// go. Each of its locks has its own duty, and the worker does not hold data_lock while it talks to
// a router.
struct UPNPManage::shared_t {
    // The mapping fields, guarded by data_lock (held only briefly, so the
    // GUI thread never waits for a router).
    mutable std::mutex data_lock;
    std::uint16_t tcp_port = 0;
    std::uint16_t udp_port = 0;
    std::uint16_t ed2k_tcp_port = 0;
    std::uint16_t ed2k_udp_port = 0;
    std::wstring local_address;
    std::string external_address;
    std::wstring application_name;
    std::wstring application_path;

    // Held by the worker for a whole run.
    std::mutex operation_lock;
    // Atomic because the worker and a timed-out wait_result both write it, while operation_state
    // reads it without a lock.
    std::atomic<int> operation_state{upnp_state_none};

    // Guards the running flag and goes with flag_changed; it is separate from operation_lock so
    // that a waiter is not blocked for the whole run.
    std::mutex flag_lock;
    std::condition_variable flag_changed;
    bool running = false;
};

namespace {

std::mutex g_url_lock;
std::string g_description_url;

// One device-method run at a time in the process.
std::atomic<bool> g_device_method_busy{false};

// Returns a copy, so the lock is free again before any network traffic starts.
std::string description_url() {
    std::lock_guard<std::mutex> guard(g_url_lock);
    return g_description_url;
}

// What one run maps.
struct mapping_t {
    std::uint16_t port;
    const char* protocol;
    std::string description;
};

struct run_values_t {
    std::vector<mapping_t> mappings;  // the non-zero ports, TCP, UDP, ED2K TCP, ED2K UDP
    std::string local_address;
    bool has_main_port = false;
};

// Copies everything a run needs under one lock, so the ports, name and address belong together.
// Changes stored after this point do not reach the run.
run_values_t snapshot(UPNPManage::shared_t& s) {
    std::lock_guard<std::mutex> guard(s.data_lock);
    run_values_t values;
    const std::string name = Core_Common::wide_to_utf8(s.application_name);
    const mapping_t all[] = {{s.tcp_port, "TCP", name + " TCP"},
                             {s.udp_port, "UDP", name + " UDP"},
                             {s.ed2k_tcp_port, "TCP", name + " TCP(ED2K)"},
                             {s.ed2k_udp_port, "UDP", name + " UDP(ED2K)"}};
    // Ports 4000, 0, 4662 and 0 give two mappings, "TCP" for 4000 and "TCP(ED2K)" for 4662, each
    // with the application name in front. The order matters, because static_method judges success
    // by the last entry.
    for (const mapping_t& m : all) {
        if (m.port != 0) values.mappings.push_back(m);
    }
    values.local_address = Core_Common::wide_to_utf8(s.local_address);
    // The ED2K ports do not count here: with only those set, the run fails without asking a
    // router.
    values.has_main_port = s.tcp_port != 0 || s.udp_port != 0;
    return values;
}

void record_external_address(UPNPManage::shared_t& s, const std::string& address) {
    {
        std::lock_guard<std::mutex> guard(s.data_lock);
        s.external_address = address;
    }
    // Called after data_lock is released, so the status record is never updated under it.
    Core_Common::InterfaceClientStatus::set_ip_from_upnp(Core_Common::ip_from_string(address));
}

// The gateway descriptions to talk to: the configured one, else those that
// answer a discovery.
std::vector<std::string> find_gateways() {
    const std::string configured = description_url();
    // A configured description replaces the discovery, which would otherwise wait for answers for
    // discovery_wait_ms.
    if (!configured.empty()) return {configured};
    std::vector<std::string> found;
    int error = 0;
    UPNPDev* devices = upnpDiscover(UPNPManage::discovery_wait_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    for (UPNPDev* d = devices; d != nullptr; d = d->pNext) {
        if (d->descURL != nullptr) found.emplace_back(d->descURL);
    }
    freeUPNPDevlist(devices);
    return found;
}

// A gateway's description with the URLs of its first WAN connection service.
class Gateway {
public:
    Gateway() {
        // Zeroed so that the destructor can free the URLs even when no open call filled them in.
        std::memset(&urls_, 0, sizeof urls_);
        std::memset(&data_, 0, sizeof data_);
    }
    ~Gateway() { FreeUPNPUrls(&urls_); }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The gateway of this description; false when it has no WAN connection.
    bool open(const std::string& url) {
        char lan[64] = {};
        return UPNP_GetIGDFromUrl(url.c_str(), &urls_, &data_, lan, sizeof lan) == 1 && urls_.controlURL != nullptr;
    }
    // The first gateway found that is connected to the Internet.
    bool open_connected() {
        const std::string configured = description_url();
        if (!configured.empty()) return open(configured);
        int error = 0;
        UPNPDev* devices =
            upnpDiscover(UPNPManage::discovery_wait_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        char lan[64] = {};
        // The URLs and data are filled in from the device list, which can then be freed; they do
        // not point into it.
        const int found = devices ? UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan) : 0;
        freeUPNPDevlist(devices);
        // The library returns 1 for a connected gateway; other results, such as one that is found
        // but not connected, count as failure.
        return found == 1;
    }

    UPNPUrls& urls() { return urls_; }
    IGDdatas& data() { return data_; }

private:
    UPNPUrls urls_;
    IGDdatas data_;
};

std::string port_text(std::uint16_t port) { return std::to_string(port); }

void delete_mapping(const char* control, const char* type, const mapping_t& m) {
    // The result is ignored on purpose: a router usually reports an error when there was no such
    // mapping, and that is no obstacle to adding one.
    UPNP_DeletePortMapping(control, type, port_text(m.port).c_str(), m.protocol, nullptr);
}

// The outside and inside port are the same number. The null remote host admits any sender, and the
// lease of "0" asks for a mapping without an end time.
bool add_mapping(const char* control, const char* type, const mapping_t& m, const std::string& client) {
    const std::string port = port_text(m.port);
    return UPNP_AddPortMapping(control, type, port.c_str(), port.c_str(), client.c_str(), m.description.c_str(),
                               m.protocol, nullptr, "0") == UPNPCOMMAND_SUCCESS;
}

std::string external_address_of(const char* control, const char* type) {
    char address[40] = {};
    if (UPNP_GetExternalIPAddress(control, type, address) != UPNPCOMMAND_SUCCESS) return {};
    return address;
}

// The connected gateway gets every mapping (an old one of the same port is
// removed first); the method succeeds when its last mapping did.
bool static_method(const run_values_t& values, std::string& external) {
    Gateway gateway;
    if (!gateway.open_connected()) return false;
    // Both pointers lead into the gateway object, so they are valid only while it lives.
    const char* control = gateway.urls().controlURL;
    const char* type = gateway.data().first.servicetype;
    bool last_added = false;
    for (const mapping_t& m : values.mappings) {
        delete_mapping(control, type, m);
        last_added = add_mapping(control, type, m, values.local_address);
        if (last_added) {
            // Asked only after a mapping took, and an empty answer keeps the earlier address. The
            // address can therefore be set even when the method fails, for example when the first
            // mapping took and the last did not.
            const std::string address = external_address_of(control, type);
            if (!address.empty()) external = address;
        }
    }
    return last_added;
}

// Every WAN connection service of every gateway is asked for its external
// address and given every mapping; one mapping that took is success. A
// router that calls our own address external is reached through loopback.
bool device_method(const run_values_t& values, std::string& external) {
    bool expected = false;
    // A run that finds another one under way does not wait but fails at once. Two runs can meet
    // because the worker of a replaced working object may still be busy.
    if (!g_device_method_busy.compare_exchange_strong(expected, true)) return false;
    std::string client = values.local_address;
    bool any_added = false;
    for (const std::string& url : find_gateways()) {
        Gateway gateway;
        if (!gateway.open(url)) continue;
        std::vector<IGDdatas_service> services{gateway.data().first};
        // An empty service type means that the description has no second connection service.
        if (gateway.data().second.servicetype[0] != '\0') services.push_back(gateway.data().second);
        for (const IGDdatas_service& service : services) {
            // The control URL of this service, resolved against the description.
            IGDdatas data = gateway.data();
            // GetUPNPUrls builds the control URL from the first service, so the one in hand is put
            // in that place in a copy; the gateway's own data stays as it was.
            data.first = service;
            UPNPUrls urls;
            std::memset(&urls, 0, sizeof urls);
            GetUPNPUrls(&urls, &data, url.c_str(), 0);
            const char* control = urls.controlURL;
            const char* type = service.servicetype;
            if (control != nullptr) {
                // Asked before the mappings are added, because the answer can change the client
                // address they are given.
                const std::string address = external_address_of(control, type);
                if (!address.empty()) {
                    external = address;
                    if (address == values.local_address) client = "127.0.0.1";
                }
                // All deletions come before the first addition. If two entries share port and
                // protocol, say TCP 4662 twice, the second deletion cannot remove a mapping that
                // was just added.
                for (const mapping_t& m : values.mappings) delete_mapping(control, type, m);
                for (const mapping_t& m : values.mappings) {
                    if (add_mapping(control, type, m, client)) any_added = true;
                }
            }
            // These URLs were allocated for this service alone, apart from those the gateway
            // object frees itself.
            FreeUPNPUrls(&urls);
        }
    }
    g_device_method_busy = false;
    return any_added;
}

// The worker's whole job. It takes the shared state by reference count and leaves operation_lock
// before it reports the end of the run.
void run_port_mapping(const std::shared_ptr<UPNPManage::shared_t>& shared) {
    UPNPManage::shared_t& s = *shared;
    {
        std::lock_guard<std::mutex> operation(s.operation_lock);
        s.operation_state = upnp_state_running;
        const run_values_t values = snapshot(s);
        if (!values.has_main_port) {
            s.operation_state = upnp_state_failed;
        } else {
            std::string external;
            bool mapped = static_method(values, external);
            // Recorded whether or not the method succeeded, since a router may have given its
            // address before a later mapping failed.
            if (!external.empty()) record_external_address(s, external);
            if (!mapped) {
                // Cleared so that an address from the first method is not recorded a second time
                // as the second one's answer.
                external.clear();
                mapped = device_method(values, external);
                if (!external.empty()) record_external_address(s, external);
            }
            s.operation_state = mapped ? upnp_state_mapped : upnp_state_failed;
        }
    }
    std::lock_guard<std::mutex> flag(s.flag_lock);
    // The outcome is already stored when the flag falls, so a waiter that wakes up reads the final
    // state and not "running".
    s.running = false;
    s.flag_changed.notify_all();
}

}  // namespace

UPNPManage::UPNPManage() : shared_(std::make_shared<shared_t>()) {}

UPNPManage::~UPNPManage() = default;

UPNPManage* UPNPManage::create() {
    destroy();
    auto* manage = new UPNPManage();
    set_instance(manage);
    return manage;
}

void UPNPManage::destroy() { delete instance(); }

void UPNPManage::start_port_mapping(std::uint16_t tcp_port, std::uint16_t udp_port,
                                    const port_mapping_options_t& options) {
    {
        std::lock_guard<std::mutex> guard(shared_->data_lock);
        // The address is compared and replaced under the same lock, and a call that repeats the
        // stored address changes nothing, not even the ports.
        if (options.local_address.empty() || options.local_address == shared_->local_address) return;
        shared_->application_name = options.application_name;
        shared_->tcp_port = tcp_port;
        shared_->udp_port = udp_port;
        shared_->ed2k_tcp_port = options.ed2k_tcp_port;
        shared_->ed2k_udp_port = options.ed2k_udp_port;
        shared_->local_address = options.local_address;
    }
    if ((tcp_port == 0 && udp_port == 0) || worker_started_) return;
    worker_started_ = true;
    {
        std::lock_guard<std::mutex> flag(shared_->flag_lock);
        // Set before the thread starts. If the worker set it itself, a wait_result called right
        // after this method could find no run and return too early.
        shared_->running = true;
    }
    // The thread captures this copy and not the object, which keeps the state alive after the
    // object is deleted.
    std::shared_ptr<shared_t> shared = shared_;
    worker_.start([shared] { run_port_mapping(shared); }, "NAT_OP_ThreadProc",
                  Core_Common::thread_helper::below_normal);
}

void UPNPManage::add_firewall_exception(const std::wstring& name, const std::wstring& path) {
    {
        std::lock_guard<std::mutex> guard(shared_->data_lock);
        // The same field is the base of the mapping descriptions, so a run that has not taken its
        // snapshot yet uses this name.
        shared_->application_name = name;
        shared_->application_path = path;
    }
    // The firewall store is used after the lock is released, so a slow answer does not hold up
    // readers of the stored values.
    FirewallStore& store = firewall_store();
    const FirewallStore::entry_t entry = store.lookup(path);
    // An entry that is present but disabled does not end the call here; it is added again.
    if (entry.present && entry.enabled) return;
    if (name.empty()) return;
    store.add(path, name);
}

void UPNPManage::wait_result(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> flag(shared_->flag_lock);
    if (!shared_->running) return;
    // The condition is checked again at each wake-up, so a spurious one does not end the wait. The
    // result is false only if the run is still going when the time is up.
    if (!shared_->flag_changed.wait_for(flag, timeout, [this] { return !shared_->running; })) {
        // Only the state changes; the worker is not stopped, and it stores its own outcome when it
        // ends.
        shared_->operation_state = upnp_state_failed;
    }
}

bool UPNPManage::is_running() const {
    std::lock_guard<std::mutex> flag(shared_->flag_lock);
    return shared_->running;
}

upnp_operation_state_enum UPNPManage::operation_state() const {
    return static_cast<upnp_operation_state_enum>(shared_->operation_state.load());
}

std::string UPNPManage::external_address() const {
    std::lock_guard<std::mutex> guard(shared_->data_lock);
    return shared_->external_address;
}

std::wstring UPNPManage::application_name() const {
    std::lock_guard<std::mutex> guard(shared_->data_lock);
    return shared_->application_name;
}

std::wstring UPNPManage::application_path() const {
    std::lock_guard<std::mutex> guard(shared_->data_lock);
    return shared_->application_path;
}

std::wstring UPNPManage::local_address() const {
    std::lock_guard<std::mutex> guard(shared_->data_lock);
    return shared_->local_address;
}

void start_port_mapping(std::uint16_t tcp_port, std::uint16_t udp_port, const port_mapping_options_t& options) {
    if (UPNPManage* manage = UPNPManage::instance()) manage->start_port_mapping(tcp_port, udp_port, options);
}

void add_firewall_exception(const std::wstring& name, const std::wstring& path) {
    if (UPNPManage* manage = UPNPManage::instance()) manage->add_firewall_exception(name, path);
}

void wait_port_mapping_result(std::chrono::milliseconds timeout) {
    if (UPNPManage* manage = UPNPManage::instance()) manage->wait_result(timeout);
}

bool is_port_mapping_running() {
    UPNPManage* manage = UPNPManage::instance();
    return manage != nullptr && manage->is_running();
}

// Process-wide, so it may be set before a working object exists and stays in force when that
// object is replaced.
void set_gateway_description_url(const std::string& url) {
    std::lock_guard<std::mutex> guard(g_url_lock);
    g_description_url = url;
}

}  // namespace Core_UPNP
