/*
 * Drives non-blocking IPv4 sockets by window messages. Each thread shares one helper window among
 * its sockets; a socket's slot in the helper's table is part of its message number, which leads a
 * notification back to it. Events enter at the bottom layer, or go straight to notify when there
 * are no layers, while the socket's calls enter at the top layer. Connecting to a name runs
 * through a host lookup, in some cases a second question to the DNS fallback, and then
 * connect_resolved. Since messages can outlive a socket or its handle, the handlers match
 * descriptors, serials or request numbers before acting.
 */
#include "core/network/async_socket_ex.h"

#include "core/common/string_utils.h"
#include "core/network/async_socket_ex_layer.h"
#include "platform/thread_id.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Core_Socket {
namespace {

constexpr const char* helper_window_title = "Quillmar Socket Helper Window";

std::atomic<InterfaceDnsFallback*> g_dns_fallback{nullptr};
// Both counters start at 1 because 0 means "no request" and "no handle" in a socket. They are
// atomic because sockets on different threads draw from them.
std::atomic<std::uint64_t> g_next_fallback_request{1};
std::atomic<std::uint64_t> g_next_serial{1};

// Helper windows by owning thread, with the number of sockets using each.
struct helper_entry_t {
    std::uint32_t thread_id;
    std::unique_ptr<CAsyncSocketExHelperWindow> helper;
    // Counts attached sockets, open or not: a socket keeps its share from its first attach until
    // its destructor.
    int users;
};
std::mutex g_helper_lock;
std::vector<helper_entry_t> g_helpers;

// Every numeric IPv4 form ("127.0.0.1", "127.1", "0x7f.0.0.1"): such a text
// is an address, never a name to look up (nor to ask again when it is a
// loopback address).
bool parse_dotted(const char* text, in_addr& out) { return text && *text && ::inet_aton(text, &out) != 0; }

// "localhost" and the names under ".localhost" are this machine by
// definition: their loopback answer is never a redirection to ask about.
bool is_localhost_name(const std::string& host) {
    std::string name = Core_Common::to_lower_copy(host);
    // A trailing dot only marks a full name, so "localhost." is treated like "localhost".
    if (!name.empty() && name.back() == '.') name.pop_back();
    static const std::string suffix = ".localhost";
    // The longer-than test keeps the bare ".localhost" out. For "app.localhost" the comparison
    // starts at 13 - 10 = 3.
    return name == "localhost" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Reads into a sockaddr_in, which fits because create_handle opens only AF_INET sockets. On
// failure the outputs stay untouched.
bool name_of(int fd, bool peer, std::string& address, std::uint16_t& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(a.sin_port);
    return true;
}

}  // namespace

// Only the pointer is kept and nothing here deletes it, so the object must live until it is
// replaced or set to null. Null turns the second question off.
void set_dns_fallback(InterfaceDnsFallback* fallback) { g_dns_fallback.store(fallback); }
InterfaceDnsFallback* dns_fallback() { return g_dns_fallback.load(); }

// --- helper window -------------------------------------------------------

CAsyncSocketExHelperWindow::CAsyncSocketExHelperWindow() : table_(table_step, nullptr) {
    // The callback holds this, so the object has to stay at one address. g_helpers therefore
    // stores it through a unique_ptr: when the vector grows, only the pointer moves. A window of 0
    // means creation failed, which acquire checks.
    window_ = platform::create_window(
        [this](platform::window_id, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
            return on_message(message, wparam, lparam);
        },
        helper_window_title);
}

CAsyncSocketExHelperWindow::~CAsyncSocketExHelperWindow() {
    if (window_ != 0) platform::destroy_window(window_);
}

bool CAsyncSocketExHelperWindow::add_socket(CAsyncSocketEx* socket) {
    if (socket->slot_ >= 0) return true;
    if (table_.empty()) table_.assign(table_step, nullptr);
    // Grows while ten or fewer slots are free: a table of 100 is enlarged once 90 are in use.
    // Existing slots keep their numbers, which matters because selected handles already send
    // messages numbered by slot.
    if (used_ + 10 >= table_.size() && table_.size() < table_max)
        table_.resize(std::min(table_.size() + table_step, table_max), nullptr);
    const std::size_t size = table_.size();
    for (std::size_t i = 0; i < size; ++i) {
        // The search starts behind the slot given out last and wraps round: with 100 slots and the
        // cursor at 98 it tries 98, 99, 0, 1. A slot just freed is thus normally reused late, so
        // messages still queued for it rarely meet a new socket.
        const std::size_t slot = (cursor_ + i) % size;
        if (table_[slot]) continue;
        table_[slot] = socket;
        socket->slot_ = static_cast<int>(slot);
        ++used_;
        cursor_ = (slot + 1) % size;
        return true;
    }
    // Reached only when the table has its largest size and no slot is free.
    return false;
}

void CAsyncSocketExHelperWindow::remove_socket(CAsyncSocketEx* socket) {
    const int slot = socket->slot_;
    // The table entry must still be this socket, so that a wrong slot number cannot remove another
    // one.
    if (slot < 0 || static_cast<std::size_t>(slot) >= table_.size() || table_[slot] != socket) return;
    table_[slot] = nullptr;
    socket->slot_ = -1;
    --used_;
}

// Gives the calling thread's helper and counts one more user, so each successful call needs one
// release. A thread without a message queue gets null.
CAsyncSocketExHelperWindow* CAsyncSocketExHelperWindow::acquire() {
    if (!platform::has_message_queue()) return nullptr;
    const std::uint32_t me = platform::current_thread_id();
    std::lock_guard<std::mutex> guard(g_helper_lock);
    for (auto& e : g_helpers) {
        if (e.thread_id == me) {
            ++e.users;
            return e.helper.get();
        }
    }
    auto helper = std::make_unique<CAsyncSocketExHelperWindow>();
    // A helper without a window is not registered; it is destroyed on return, and the next call
    // tries again.
    if (helper->window() == 0) return nullptr;
    g_helpers.push_back(helper_entry_t{me, std::move(helper), 1});
    // Stays valid when the vector grows or other entries are erased, as the helper itself does not
    // move.
    return g_helpers.back().helper.get();
}

void CAsyncSocketExHelperWindow::release(CAsyncSocketExHelperWindow* helper) {
    if (!helper) return;
    std::unique_ptr<CAsyncSocketExHelperWindow> gone;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> guard(g_helper_lock);
        auto it = std::find_if(g_helpers.begin(), g_helpers.end(),
                               [helper](const helper_entry_t& e) { return e.helper.get() == helper; });
        // With two users the count drops to 1 and the helper stays; with one it drops to 0 and the
        // entry is taken out. The search goes by pointer, so the call need not come from the
        // owning thread.
        if (it == g_helpers.end() || --it->users > 0) return;
        gone = std::move(it->helper);
        g_helpers.erase(it);
    }
}

std::intptr_t CAsyncSocketExHelperWindow::on_message(std::uint32_t message, std::uintptr_t wparam,
                                                     std::intptr_t lparam) {
    // Every number from first_slot_message up counts as a slot, so the table's size alone limits
    // the range. lparam carries the event in its low 16 bits and the error above: 0x006F0010 is
    // event 16 with error 111.
    if (message >= first_slot_message) {
        on_slot_message(message - first_slot_message, static_cast<int>(wparam), static_cast<long>(lparam & 0xFFFF),
                        static_cast<int>(lparam >> 16));
    } else if (message == layer_event_message) {
        on_layer_event(static_cast<int>(wparam), static_cast<std::uint64_t>(lparam));
    } else if (message == host_answer_message) {
        on_host_answer(wparam, static_cast<int>(lparam >> 16));
    } else if (message == fallback_answer_message) {
        on_fallback_answer(wparam, static_cast<int>(lparam));
    }
    return 0;
}

void CAsyncSocketExHelperWindow::on_slot_message(std::size_t slot, int fd, long event, int error) {
    if (slot >= table_.size()) return;
    CAsyncSocketEx* socket = table_[slot];
    // The slot may be empty or belong to another socket by the time the message arrives; a
    // different descriptor shows that.
    if (!socket || socket->fd_ != fd) return;
    if (event == platform::fd_read) {
        int waiting = 0;
        // Earlier reads may have taken the bytes this message told of. With nothing waiting and no
        // error it is dropped, so on_readable is not called for nothing. If the query fails, its
        // errno is used only when the message brought no error itself.
        if (::ioctl(fd, FIONREAD, &waiting) != 0) {
            if (error == 0) error = errno;
        } else if (waiting == 0 && error == 0) {
            return;
        }
    }
    if (socket->bottom_layer_) {
        // Layers see the event first, from the bottom up, and the socket hears only what they pass
        // on. The call may run code that destroys the socket, so it is not touched afterwards.
        socket->bottom_layer_->call_event(event, error);
        return;
    }
    socket->notify(event, error);
}

bool CAsyncSocketExHelperWindow::post_layer_event(int fd, const layer_event_record_t& record) {
    // The message carries a number and not a pointer, so one that arrives twice or late simply
    // finds no record. The record is stored before posting and taken back if posting fails.
    const std::uint64_t number = next_posted_++;
    posted_[number] = record;
    if (platform::post_message(window_, layer_event_message, static_cast<std::uintptr_t>(fd),
                               static_cast<std::intptr_t>(number)))
        return true;
    posted_.erase(number);
    return false;
}

void CAsyncSocketExHelperWindow::on_layer_event(int fd, std::uint64_t record_number) {
    const auto found = posted_.find(record_number);
    if (found == posted_.end()) return;
    // Copied and erased before any handler runs: a record is used once, and a handler may post new
    // events, which changes posted_.
    const layer_event_record_t record = found->second;
    posted_.erase(found);
    CAsyncSocketEx* socket = nullptr;
    for (CAsyncSocketEx* s : table_) {
        if (s && s->fd_ == fd) {
            socket = s;
            break;
        }
    }
    // The system reuses descriptor numbers. If descriptor 7 was closed and opened again, the
    // number matches but the serial differs, and the old event is dropped.
    if (!socket || socket->serial_ != record.serial) return;
    const long event = record.event_and_error & 0xFFFF;
    const int error = static_cast<int>(record.event_and_error >> 16);
    if (record.layer) {
        // The layer may have been removed since the event was posted, so its pointer is only
        // compared with the chain and not followed until it is found there.
        if (socket->has_layer(record.layer)) record.layer->call_event(event, error);
        return;
    }
    // Only what the socket selected; the forced read only when selected
    // itself.
    if (socket->event_mask_ & event) socket->notify(event, error);
}

void CAsyncSocketExHelperWindow::on_host_answer(std::uint64_t handle, int error) {
    // Sockets without a lookup hold handle 0, so a 0 let through would match one of them.
    if (handle == 0) return;
    CAsyncSocketEx* socket = nullptr;
    for (CAsyncSocketEx* s : table_) {
        if (s && s->lookup_handle_ == handle) {
            socket = s;
            break;
        }
    }
    if (!socket) return;
    // The lookup is over, so forget_resolution must not cancel it later. The local handle is still
    // needed to fetch the result.
    socket->lookup_handle_ = 0;
    std::uint32_t address = 0;
    if (error == 0 && !platform::take_host_lookup_result(handle, address)) error = platform::host_not_found_error;
    if (error != 0 || !socket->resolve_buffer_) {
        platform::cancel_host_lookup(handle);
        // Has to come before on_connected: a handler may start a new connect at once, and clearing
        // afterwards would cancel its lookup.
        socket->forget_resolution();
        socket->on_connected(error != 0 ? error : platform::host_not_found_error);
        return;
    }
    std::memcpy(socket->resolve_buffer_.get(), &address, sizeof address);
    // The system answered a name with a loopback address: it may have been
    // redirected there, so the worker asks a name server directly.
    InterfaceDnsFallback* fallback = dns_fallback();
    if ((ntohl(address) >> 24) == 127 && !is_localhost_name(socket->host_) && fallback && fallback->is_running()) {
        // The number ties the later answer to this socket. The connect waits until
        // on_fallback_answer, and the address stays in the buffer meanwhile.
        socket->fallback_request_ = g_next_fallback_request.fetch_add(1);
        fallback->request(socket->host_, window_, socket->fallback_request_);
        return;
    }
    socket->connect_resolved(address);
}

void CAsyncSocketExHelperWindow::on_fallback_answer(std::uint64_t request_id, int error) {
    if (request_id == 0) return;
    CAsyncSocketEx* socket = nullptr;
    for (CAsyncSocketEx* s : table_) {
        if (s && s->fallback_request_ == request_id) {
            socket = s;
            break;
        }
    }
    if (!socket) return;
    // Cleared first, so that the forget_resolution in connect_resolved does not cancel a request
    // already answered.
    socket->fallback_request_ = 0;
    if (!socket->resolve_buffer_) {
        socket->forget_resolution();
        socket->on_connected(platform::host_not_found_error);
        return;
    }
    // The system's answer waits in the buffer: it stands when the name
    // server cannot be asked, does not answer in time or knows no address.
    std::uint32_t address = 0;
    std::memcpy(&address, socket->resolve_buffer_.get(), sizeof address);
    InterfaceDnsFallback* fallback = dns_fallback();
    std::uint32_t direct = 0;
    // The error is not passed to the socket; it only leaves the system's address in place.
    if (error == 0 && fallback && fallback->take_address(request_id, direct)) {
        address = direct;
        std::memcpy(socket->resolve_buffer_.get(), &address, sizeof address);
    }
    socket->connect_resolved(address);
}

// --- socket ----------------------------------------------------------------

CAsyncSocketEx::~CAsyncSocketEx() {
    // Must come before the release: closing takes the socket out of the helper's table, and a
    // later message would otherwise follow a pointer to a destroyed object.
    close_socket();
    CAsyncSocketExHelperWindow::release(helper_);
    helper_ = nullptr;
}

bool CAsyncSocketEx::attach_helper() {
    // Acquired once and kept over close and create, so the helper counts each socket once.
    if (!helper_) helper_ = CAsyncSocketExHelperWindow::acquire();
    return helper_ != nullptr;
}

bool CAsyncSocketEx::create(std::uint16_t port, int type, long events) {
    if (fd_ >= 0) {
        errno = EALREADY;
        return false;
    }
    if (!attach_helper()) {
        errno = error_not_initialised;
        return false;
    }
    // Stored before the layers run, because on_layer_event filters by this mask.
    event_mask_ = events;
    if (top_layer_) return top_layer_->create(port, type, events, nullptr);
    return create_handle(port, type, events, nullptr);
}

bool CAsyncSocketEx::create_handle(std::uint16_t port, int type, long events, const char* address) {
    if (fd_ >= 0) {
        errno = EALREADY;
        return false;
    }
    if (!attach_helper()) {
        errno = error_not_initialised;
        return false;
    }
    // The close-on-exec flag keeps the descriptor out of programs the process starts.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    take_handle(fd);
    // The order matters: select_handle needs the slot from add_socket, and address reuse has to be
    // set before bind to have an effect. After the first failure the remaining steps are skipped.
    bool ok = helper_->add_socket(this);
    if (!ok) errno = EMFILE;
    if (ok && reuse_address_) {
        const int on = 1;
        ok = ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    }
    ok = ok && select_handle(events) && bind(address, port);
    if (!ok) {
        // Saved because closing the handle can change errno, which must tell the caller why create
        // failed.
        const int err = errno;
        release_handle();
        errno = err;
    }
    return ok;
}

void CAsyncSocketEx::take_handle(int fd) {
    fd_ = fd;
    // A fresh serial for each handle lets on_layer_event tell two uses of one descriptor apart.
    serial_ = g_next_serial.fetch_add(1);
}

void CAsyncSocketEx::release_handle() {
    // Makes a second call harmless: the descriptor is closed once, and the table entry goes with
    // it.
    if (fd_ >= 0) {
        platform::socket_close(fd_);
        if (helper_) helper_->remove_socket(this);
    }
    fd_ = -1;
    // No serial is ever 0, so events posted for the old handle no longer match.
    serial_ = 0;
}

void CAsyncSocketEx::add_layer(CAsyncSocketExLayer* layer) {
    if (!layer) return;
    // Each new layer goes in below the others, next to the handle. After adding A and then B,
    // calls enter at A and pass to B, while window events enter at B and pass up to A. The socket
    // only links layers and does not delete them.
    layer->attach(this, bottom_layer_);
    if (bottom_layer_) bottom_layer_->below_ = layer;
    bottom_layer_ = layer;
    if (!top_layer_) top_layer_ = layer;
}

bool CAsyncSocketEx::has_layer(const CAsyncSocketExLayer* layer) const {
    // Compares pointers without following the one it was given, so it may be asked about a layer
    // that no longer exists.
    for (const CAsyncSocketExLayer* l = top_layer_; l; l = l->below_)
        if (l == layer) return true;
    return false;
}

bool CAsyncSocketEx::bind(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A null address binds to all interfaces, but an empty text is refused with EINVAL, as is a
    // host name.
    if (address && !parse_dotted(address, a.sin_addr)) {
        errno = EINVAL;
        return false;
    }
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool CAsyncSocketEx::async_select(long events) {
    event_mask_ = events;
    if (has_layers()) return true;  // layers select for themselves
    return select_handle(events);
}

bool CAsyncSocketEx::select_handle(long events) {
    if (fd_ < 0 || slot_ < 0 || !helper_) {
        errno = ENOTSOCK;
        return false;
    }
    // on_message subtracts the same base, so slot 5 comes back as 5. The mask lets only the
    // platform's own event bits through.
    return platform::async_select(fd_, helper_->window(), first_slot_message + static_cast<std::uint32_t>(slot_),
                                  events & platform::fd_all_events);
}

bool CAsyncSocketEx::get_peer_name(std::string& address, std::uint16_t& port) const {
    if (!top_layer_) return name_of(fd_, true, address, port);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Asked of the layers because the handle's peer can be another host: the proxy layer gives the
    // target, not the proxy. The family stays 0 if no address was filled in, which then counts as
    // failure.
    if (!top_layer_->get_peer_name(reinterpret_cast<sockaddr*>(&a), &len) || a.sin_family != AF_INET) return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(a.sin_port);
    return true;
}

bool CAsyncSocketEx::listen(int backlog) {
    if (top_layer_) return top_layer_->listen(backlog);
    return platform::socket_listen(fd_, backlog) == 0;
}

bool CAsyncSocketEx::shutdown(int how) {
    if (top_layer_) return top_layer_->shutdown(how);
    return ::shutdown(fd_, how) == 0;
}

bool CAsyncSocketEx::get_sock_name(std::string& address, std::uint16_t& port) const {
    return name_of(fd_, false, address, port);
}

bool CAsyncSocketEx::accept(CAsyncSocketEx& into, sockaddr* address, socklen_t* length) {
    if (top_layer_) return top_layer_->accept(into, address, length);
    return accept_handle(into, address, length);
}

bool CAsyncSocketEx::accept_handle(CAsyncSocketEx& into, sockaddr* address, socklen_t* length) {
    // The connection is taken from the queue before the receiving socket is checked, so a failure
    // below closes it and the peer loses it.
    const int s = platform::socket_accept(fd_, address, length);
    if (s < 0) return false;
    if (into.fd_ >= 0 || !into.attach_helper()) {
        platform::socket_close(s);
        // Set after the close, which can change errno.
        errno = into.fd_ >= 0 ? EALREADY : error_not_initialised;
        return false;
    }
    into.take_handle(s);
    if (!into.helper_->add_socket(&into)) {
        into.close();
        errno = EMFILE;
        return false;
    }
    return true;
}

void CAsyncSocketEx::close() { close_socket(); }

void CAsyncSocketEx::close_socket() {
    // The layers close while the handle is still open and the chain still linked; only then is the
    // handle released and the chain taken apart.
    if (top_layer_) top_layer_->close();
    release_handle();
    remove_layers();
    forget_resolution();
}

void CAsyncSocketEx::forget_resolution() {
    // Zeroing both numbers also shuts out an answer already queued: its handler finds no socket
    // with that number. Calling this with nothing pending changes nothing.
    if (lookup_handle_ != 0) platform::cancel_host_lookup(lookup_handle_);
    lookup_handle_ = 0;
    if (fallback_request_ != 0) {
        if (InterfaceDnsFallback* fallback = dns_fallback()) fallback->cancel(fallback_request_);
    }
    fallback_request_ = 0;
    resolve_buffer_.reset();
}

bool CAsyncSocketEx::connect_address(const sockaddr* address, socklen_t length) {
    if (top_layer_) return top_layer_->connect_address(address, length);
    return platform::socket_connect(fd_, address, length) == 0;
}

bool CAsyncSocketEx::connect_host(const std::string& host, std::uint16_t port) {
    // The name goes to the layers unresolved, so that one of them, such as the proxy layer, can
    // have it resolved elsewhere.
    if (top_layer_) return top_layer_->connect_host(host, port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (parse_dotted(host.c_str(), a.sin_addr)) return connect_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (!helper_) {
        errno = error_not_initialised;
        return false;
    }
    // Only one lookup runs per socket; a second connect cancels the first, whose answer would
    // otherwise be used with the new port.
    forget_resolution();
    host_ = host;
    connect_port_ = port;
    resolve_buffer_ = std::make_unique<std::uint8_t[]>(resolve_buffer_size);
    lookup_handle_ = platform::start_host_lookup(helper_->window(), host_answer_message, host);
    if (lookup_handle_ == 0) {
        resolve_buffer_.reset();
        return false;
    }
    // True means only that the lookup has started. The outcome comes later through on_connected.
    errno = EWOULDBLOCK;
    return true;
}

void CAsyncSocketEx::connect_resolved(std::uint32_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(connect_port_);
    a.sin_addr.s_addr = address;
    // Done before on_connected can run, so that a new connect started there keeps its own lookup.
    forget_resolution();
    // A refusal here would leave the connect waiting for an answer that never
    // comes (no notification, no time-out while connecting): report it.
    if (!may_connect(a)) {
        on_connected(ECONNABORTED);
        return;
    }
    // EWOULDBLOCK means the connection is being made and its own notification will follow. Other
    // errors bring none, so they are reported here.
    if (!connect_address(reinterpret_cast<const sockaddr*>(&a), sizeof a) && errno != EWOULDBLOCK)
        on_connected(errno);
}

int CAsyncSocketEx::receive(void* buffer, int size, int flags) {
    if (top_layer_) return top_layer_->receive(buffer, size, flags);
    return static_cast<int>(platform::socket_recv(fd_, buffer, static_cast<std::size_t>(size), flags));
}

int CAsyncSocketEx::send(const void* data, int length, int flags) {
    if (top_layer_) return top_layer_->send(data, length, flags);
    return static_cast<int>(platform::socket_send(fd_, data, static_cast<std::size_t>(length), flags));
}

void CAsyncSocketEx::notify(long event, int error) {
    // Matches whole values, so events must come one at a time; two bits combined would reach no
    // handler.
    switch (event) {
    case platform::fd_read:
    case fd_forced_read:
        on_readable(error);
        break;
    case platform::fd_write:
        on_writable(error);
        break;
    case platform::fd_accept:
        on_accepted(error);
        break;
    case platform::fd_connect:
        on_connected(error);
        break;
    case platform::fd_close:
        on_closed(error);
        break;
    default:
        break;
    }
}

void CAsyncSocketEx::on_accepted(int) {}
void CAsyncSocketEx::on_closed(int) {}
void CAsyncSocketEx::on_connected(int) {}
void CAsyncSocketEx::on_readable(int) {}
void CAsyncSocketEx::on_writable(int) {}
// Lets a derived class judge the address a name led to just before the connect. False ends the
// attempt in on_connected with ECONNABORTED.
bool CAsyncSocketEx::may_connect(const sockaddr_in&) { return true; }

void CAsyncSocketEx::remove_layers() {
    CAsyncSocketExLayer* layer = top_layer_;
    // The ends are cleared first, so the socket already counts as having no layers while they are
    // detached.
    top_layer_ = nullptr;
    bottom_layer_ = nullptr;
    while (layer) {
        // Read before detach, which may clear the layer's links.
        CAsyncSocketExLayer* below = layer->below_;
        layer->detach();
        layer = below;
    }
}

int CAsyncSocketEx::on_layer_event(CAsyncSocketExLayer*, int, int, long, const char*) { return 1; }

}  // namespace Core_Socket
