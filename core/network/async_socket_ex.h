#pragma once
// Non-blocking sockets whose readiness arrives as messages to a hidden helper
// window of the thread that owns them (one window per such thread), turned
// into virtual notifications on the right socket object.
//
// Messages of the helper window:
//   layer_event_message      (wparam socket, lparam = number of a record the window keeps until
//                             it is delivered; see post_layer_event)
//   host_answer_message      (wparam lookup handle, lparam = error << 16)
//   fallback_answer_message  (wparam fallback request id, lparam = error)
//   first_slot_message + slot (wparam socket, lparam = event | error << 16)
// Errors are errno values (left in errno by a failing call); a host that
// cannot be found is platform::host_not_found_error.
#include "platform/host_lookup.h"
#include "platform/message_window.h"
#include "platform/socket_notify.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Core_Socket {

class CAsyncSocketEx;
class CAsyncSocketExLayer;

constexpr std::uint32_t layer_event_message = platform::wm_user + 0x101;
constexpr std::uint32_t host_answer_message = platform::wm_user + 0x102;
constexpr std::uint32_t fallback_answer_message = platform::wm_user + 0x103;
constexpr std::uint32_t first_slot_message = platform::wm_user + 0x104;

// Forced read, posted only by layers.
constexpr long fd_forced_read = 0x8000;

// No helper window can be had on this thread (it has no message queue).
constexpr int error_not_initialised = 10093;

// The record of a layer event message; layer null means the socket itself.
// The serial names the socket's handle at posting time: an event posted for a
// handle that has since been closed (its number maybe reused already) or for
// a layer no longer in the chain is dropped.
struct layer_event_record_t {
    CAsyncSocketExLayer* layer = nullptr;
    long event_and_error = 0;  // event | error << 16
    std::uint64_t serial = 0;
};

// The name-resolution worker as the sockets see it: asked again when the
// system answers a host name other than "localhost" (or a name under
// ".localhost") with a 127.x address. It answers with
// fallback_answer_message to the given window; the request id is never
// reused. Without an address from it the system's answer is used.
class InterfaceDnsFallback {
public:
    virtual ~InterfaceDnsFallback() = default;
    virtual bool is_running() const = 0;
    virtual void request(const std::string& host, platform::window_id window, std::uint64_t request_id) = 0;
    // No answer is posted for the request after this returns.
    virtual void cancel(std::uint64_t request_id) = 0;
    // The address (network order) of an answered request, forgotten after.
    virtual bool take_address(std::uint64_t request_id, std::uint32_t& address) = 0;
};

// The process-wide worker (null: none).
void set_dns_fallback(InterfaceDnsFallback* fallback);
InterfaceDnsFallback* dns_fallback();

// The hidden window of one thread and its table of sockets by slot.
class CAsyncSocketExHelperWindow {
public:
    static constexpr std::size_t table_step = 512;
    static constexpr std::size_t table_max = 47868;  // slot message 0xBFFF at most

    CAsyncSocketExHelperWindow();
    virtual ~CAsyncSocketExHelperWindow();
    CAsyncSocketExHelperWindow(const CAsyncSocketExHelperWindow&) = delete;
    CAsyncSocketExHelperWindow& operator=(const CAsyncSocketExHelperWindow&) = delete;

    platform::window_id window() const { return window_; }
    std::size_t table_size() const { return table_.size(); }
    std::size_t used_slots() const { return used_; }

    // Gives the socket a free slot; false when the table is full at its
    // largest size.
    bool add_socket(CAsyncSocketEx* socket);
    void remove_socket(CAsyncSocketEx* socket);

    // The helper window of the calling thread, created for its first socket
    // (null without a message queue); release() by each user when done.
    static CAsyncSocketExHelperWindow* acquire();
    static void release(CAsyncSocketExHelperWindow* helper);

    // The window procedure.
    std::intptr_t on_message(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

    // Posts a layer event for the socket with handle `fd`. The window keeps
    // the record until the message is handled, and drops the records of
    // messages never handled when it goes.
    bool post_layer_event(int fd, const layer_event_record_t& record);

private:
    void on_slot_message(std::size_t slot, int fd, long event, int error);
    void on_layer_event(int fd, std::uint64_t record_number);
    void on_host_answer(std::uint64_t handle, int error);
    void on_fallback_answer(std::uint64_t request_id, int error);

    platform::window_id window_ = 0;
    std::unordered_map<std::uint64_t, layer_event_record_t> posted_;
    std::uint64_t next_posted_ = 1;
    std::vector<CAsyncSocketEx*> table_;
    std::size_t used_ = 0;
    std::size_t cursor_ = 0;
};

class CAsyncSocketEx {
public:
    static constexpr std::size_t resolve_buffer_size = 1024;

    CAsyncSocketEx() = default;
    virtual ~CAsyncSocketEx();
    CAsyncSocketEx(const CAsyncSocketEx&) = delete;
    CAsyncSocketEx& operator=(const CAsyncSocketEx&) = delete;

    // Creates an IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM), takes a
    // slot, selects `events` and binds it to `port` on all local addresses;
    // with layers the bottom layer makes the socket. Fails with EALREADY when
    // a socket exists and error_not_initialised without a helper window; any
    // other failure closes the socket.
    bool create(std::uint16_t port, int type, long events);
    // Puts the layer at the bottom of the chain (nearest the system); calls of
    // the socket enter the chain at its top, notifications at its bottom. The
    // caller keeps the layer, which must stay until remove_layers() (also run
    // by close()) has forgotten it.
    void add_layer(CAsyncSocketExLayer* layer);
    // Lets create() bind a port that closed connections still hold in
    // TIME_WAIT (never a port another socket listens on).
    void set_reuse_address(bool reuse) { reuse_address_ = reuse; }
    // Binds to a dotted IPv4 address (anything else: EINVAL) or, for null, to
    // all local addresses.
    bool bind(const char* address, std::uint16_t port);
    // Stores the mask of the notifications the socket receives; without
    // layers also selects them from the system (layers select for themselves).
    bool async_select(long events);
    // Through the layers when there are any.
    bool listen(int backlog);
    bool shutdown(int how);
    // Through the layers when there are any (a proxy gives the target).
    bool get_peer_name(std::string& address, std::uint16_t& port) const;
    bool get_sock_name(std::string& address, std::uint16_t& port) const;

    virtual bool accept(CAsyncSocketEx& into, sockaddr* address, socklen_t* length);
    virtual void close();
    // False with EWOULDBLOCK while the connect goes on (fd_connect follows).
    virtual bool connect_address(const sockaddr* address, socklen_t length);
    // A dotted address connects at once; a name is looked up first (true with
    // EWOULDBLOCK) and the connect follows the answer.
    virtual bool connect_host(const std::string& host, std::uint16_t port);
    virtual int receive(void* buffer, int size, int flags);
    virtual int send(const void* data, int length, int flags);
    virtual void on_accepted(int error);
    virtual void on_closed(int error);
    virtual void on_connected(int error);
    virtual void on_readable(int error);
    virtual void on_writable(int error);
    virtual bool may_connect(const sockaddr_in& address);
    virtual void remove_layers();
    virtual int on_layer_event(CAsyncSocketExLayer* layer, int kind, int code, long value, const char* text);

    int handle() const { return fd_; }
    // Names the current handle; never reused, 0 without a handle.
    std::uint64_t serial() const { return serial_; }
    int slot() const { return slot_; }
    long event_mask() const { return event_mask_; }
    bool has_layers() const { return top_layer_ != nullptr; }
    CAsyncSocketExLayer* top_layer() const { return top_layer_; }
    CAsyncSocketExLayer* bottom_layer() const { return bottom_layer_; }
    CAsyncSocketExHelperWindow* helper() const { return helper_; }
    // True while a host-name lookup (or its second asking) runs.
    bool is_resolving() const { return lookup_handle_ != 0 || fallback_request_ != 0; }

protected:
    CAsyncSocketExLayer* top_layer_ = nullptr;     // nearest the socket
    CAsyncSocketExLayer* bottom_layer_ = nullptr;  // nearest the system

private:
    friend class CAsyncSocketExHelperWindow;
    // The bottom layer makes the system calls on this socket's handle.
    friend class CAsyncSocketExLayer;

    bool attach_helper();
    // System level: make the handle, take a slot, select, bind (address null:
    // all local addresses); a failure closes the handle again.
    bool create_handle(std::uint16_t port, int type, long events, const char* address);
    bool select_handle(long events);
    bool accept_handle(CAsyncSocketEx& into, sockaddr* address, socklen_t* length);
    bool has_layer(const CAsyncSocketExLayer* layer) const;
    // The notification that matches the event (the forced read is a read);
    // other events are ignored.
    void notify(long event, int error);
    void take_handle(int fd);
    void release_handle();
    void close_socket();
    // The connect after a name answer: address in the first 4 bytes of the
    // result buffer.
    void connect_resolved(std::uint32_t address);
    void forget_resolution();

    int fd_ = -1;
    std::uint64_t serial_ = 0;
    int slot_ = -1;
    long event_mask_ = 0;
    CAsyncSocketExHelperWindow* helper_ = nullptr;
    std::string host_;
    std::unique_ptr<std::uint8_t[]> resolve_buffer_;
    std::uint16_t connect_port_ = 0;
    std::uint64_t lookup_handle_ = 0;
    std::uint64_t fallback_request_ = 0;
    bool reuse_address_ = false;
};

}  // namespace Core_Socket
