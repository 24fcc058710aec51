#include "core/network/wire_link_layer.h"

#include "core/common/fatal_error.h"
#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_group_pool.h"
#include "core/network/wire_link_pool.h"
#include "core/network/wire_protocol_table.h"

#include <boost/system/error_code.hpp>

#include <algorithm>

namespace Core_Wire {
namespace {

const boost::system::error_code no_error;

// What a link whose socket could not even be created reports.
boost::system::error_code no_socket_error() {
    return boost::system::error_code(boost::system::errc::network_down, boost::system::system_category());
}

std::uint32_t useful(std::uint32_t quota) { return quota < min_useful_quota ? 0 : quota; }

}  // namespace

WireLinkLayer::WireLinkLayer(void* owner, std::uint8_t protocol, std::uint8_t caller, std::string host,
                             std::uint16_t port)
    : owner_(owner),
      protocol_(protocol),
      caller_(caller),
      host_(std::move(host)),
      port_(port),
      receive_buffer_(receive_buffer_account()),
      send_buffer_(send_buffer_account()) {}

WireLinkLayer::~WireLinkLayer() = default;

void WireLinkLayer::check_owner(const void* owner) const {
    if (owner != owner_ || owner == nullptr) throw wire_owner_error(closing_);
}

Core_Socket::socket_id_t WireLinkLayer::socket_id() const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    return socket_;
}

std::uint32_t WireLinkLayer::peer_ip() const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    return peer_ip_;
}

std::uint16_t WireLinkLayer::peer_port() const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    return peer_port_;
}

std::uint32_t WireLinkLayer::local_ip() const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    return local_ip_;
}

std::uint16_t WireLinkLayer::local_port() const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    return local_port_;
}

// ---------------------------------------------------------------- socket thread

WireLinkLayer* WireLinkLayer::accept(Core_Socket::socket_id_t socket, const std::string& peer_address,
                                     std::uint16_t peer_port, std::uint16_t local_port) {
    WireCounters* counters = WireCounters::instance();
    const std::uint32_t peer_ip = Core_Common::ip_from_string(peer_address);
    if (!counters || !counters->take_incoming(peer_ip)) return nullptr;
    WireLinkLayer* link = new WireLinkLayer(nullptr, wire_protocol_unknown, tcp_caller_incoming, std::string(), 0);
    link->incoming_ = true;
    link->socket_ = socket;
    link->peer_ip_ = peer_ip;
    link->peer_port_ = peer_port;
    link->local_port_ = local_port;
    return link;
}

void WireLinkLayer::check_socket(Core_Socket::socket_id_t socket) const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    if (socket_ != 0 && socket_ != socket)
        Core_Common::crash(1, static_cast<std::int64_t>(socket_), static_cast<std::int64_t>(socket));
}

void WireLinkLayer::on_socket_close(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t& link,
                                    const boost::system::error_code& error) {
    check_socket(socket);
    {
        std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
        socket_ = 0;
    }
    link = 0;
    event_sender_.post([this, error] { closed_event(error); }, "WireLinkLayer::on_close");
}

void WireLinkLayer::on_socket_connect(Core_Socket::socket_id_t socket, std::uint32_t local_ip,
                                      std::uint16_t local_port, std::uint32_t peer_ip, std::uint16_t peer_port) {
    check_socket(socket);
    {
        std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
        local_ip_ = local_ip;
        local_port_ = local_port;
        peer_ip_ = peer_ip;
        peer_port_ = peer_port;
    }
    event_sender_.post([this] { connected_event(); }, "WireLinkLayer::on_connect");
}

std::uint32_t WireLinkLayer::get_recv_quota(Core_Socket::socket_id_t socket) {
    check_socket(socket);
    std::uint32_t quota = wire_limiter_t::unlimited;
    if (WireCounters* counters = WireCounters::instance()) quota = counters->receive_limiter().quota_left();
    if (WireGroupPool* groups = WireGroupPool::instance()) quota = std::min(quota, groups->receive_quota(this));
    // A protocol that stops consuming must not make the buffer grow without
    // bound.
    if (receive_buffer_.size() > max_buffered_input) return 0;
    return useful(quota);
}

void WireLinkLayer::on_socket_recv(Core_Socket::socket_id_t socket, const char* data, std::uint32_t length) {
    check_socket(socket);
    // Charged before the bytes become visible: a delivery already waiting may
    // take them at once, and a protocol that closes the link on them makes it
    // leave its groups, which would then never count them.
    charge_receive(length);
    // Read straight into the buffer's room, the bytes only have to be
    // counted in; read elsewhere, they are copied.
    if (!receive_buffer_.commit(data, length)) receive_buffer_.append(data, length);
    if (delivery_sender_.pending_count() == 0)
        delivery_sender_.post([this] { deliver(); }, "WireLinkLayer::on_recv");
}

char* WireLinkLayer::get_recv_space(Core_Socket::socket_id_t socket, std::size_t& size) {
    check_socket(socket);
    return receive_buffer_.reserve(size);
}

void WireLinkLayer::release_recv_space(Core_Socket::socket_id_t socket) {
    check_socket(socket);
    receive_buffer_.commit(receive_buffer_.reserved(), 0);
}

std::uint32_t WireLinkLayer::get_send_quota(Core_Socket::socket_id_t socket) {
    check_socket(socket);
    std::uint32_t quota = send_limiter_.quota_left();
    if (WireGroupPool* groups = WireGroupPool::instance()) quota = std::min(quota, groups->send_quota(this));
    if (WireCounters* counters = WireCounters::instance())
        quota = std::min(quota, counters->send_limiter().quota_left());
    return useful(quota);
}

void WireLinkLayer::get_send_data(Core_Socket::socket_id_t socket, const char*& data, std::uint32_t& length) {
    check_socket(socket);
    const char* queued = nullptr;
    std::size_t available = 0;
    std::size_t fresh = 0;
    send_buffer_.take(queued, available, fresh);
    if (available == 0) {
        send_buffer_.remove(0);
        data = nullptr;
        length = 0;
        event_sender_.post([this] { drained_event(); }, "WireLinkLayer::on_send_drained");
        return;
    }
    data = queued;
    length = static_cast<std::uint32_t>(std::min<std::size_t>(available, length));
}

void WireLinkLayer::on_socket_sent(Core_Socket::socket_id_t socket, std::uint32_t length) {
    check_socket(socket);
    send_buffer_.remove(length);
    if (length > 0) charge_send(length);
}

void WireLinkLayer::charge_receive(std::uint32_t bytes) {
    const std::uint32_t charge = charged_bytes(bytes);
    receive_limiter_.add(charge);
    if (WireCounters* counters = WireCounters::instance()) counters->receive_limiter().add(charge);
    if (WireGroupPool* groups = WireGroupPool::instance()) groups->charge_receive(this, charge, bytes);
}

void WireLinkLayer::charge_send(std::uint32_t bytes) {
    const std::uint32_t charge = charged_bytes(bytes);
    send_limiter_.add(charge);
    if (WireCounters* counters = WireCounters::instance()) counters->send_limiter().add(charge);
    if (WireGroupPool* groups = WireGroupPool::instance()) groups->charge_send(this, charge, bytes);
}

// ---------------------------------------------------------------- core's thread

InterfaceWireCallback* WireLinkLayer::adaptor() const {
    return owner_ ? wire_callback(protocol_) : nullptr;
}

void WireLinkLayer::tell_close(const boost::system::error_code& error) {
    if (InterfaceWireCallback* callback = adaptor()) {
        callback->on_close(this, owner_, error);
        // The close is the owner's last event, whatever the adaptor did.
        owner_ = nullptr;
    }
}

void WireLinkLayer::start_connect() {
    pending_ = false;
    connecting_ = true;
    InterfaceSocketFunc* func = socket_func();
    Core_Socket::socket_id_t socket = 0;
    {
        std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
        if (func) func->tcp_connect(handle(), socket_, host_, port_, true);
        socket = socket_;
    }
    // Without a socket no close would ever be reported: the connect fails
    // here instead of leaving the link connecting for good.
    if (socket == 0) {
        const boost::system::error_code error = no_socket_error();
        event_sender_.post([this, error] { closed_event(error); }, "WireLinkLayer::on_close");
    }
}

void WireLinkLayer::connected_event() {
    if (pending_) Core_Common::crash(2, static_cast<std::int64_t>(handle()));
    connecting_ = false;
    if (WireCounters* counters = WireCounters::instance()) counters->on_connected();
    if (!closing_) {
        if (InterfaceWireCallback* callback = adaptor()) callback->on_connected(this, owner_);
    }
    // Bytes written before the connection was up go out now.
    request_sending();
    Core_Common::InterfaceClientStatus::set_local_ip(local_ip());
}

void WireLinkLayer::closed_event(boost::system::error_code error) {
    WireCounters* counters = WireCounters::instance();
    if (pending_) {
        pending_ = false;
        if (counters) counters->on_pending_dropped(1);
    } else if (connecting_) {
        connecting_ = false;
        if (counters) counters->on_connect_ended();
        if (InterfaceWireCallback* callback = adaptor()) callback->on_connect_failed(this, owner_, error);
    } else if (counters) {
        counters->on_disconnected(incoming_);
    }
    // Bytes that arrived before the close reach the protocol first, all of
    // them: a burst queued in several runs takes a delivery each (one that
    // uses nothing lets the next look see everything queued).
    if (delivery_sender_.pending_count() > 0) {
        std::size_t left = receive_buffer_.size();
        int without_progress = 0;
        while (left > 0 && !closing_ && !close_after_send_ && without_progress < 2) {
            deliver();
            const std::size_t now = receive_buffer_.size();
            without_progress = now < left ? 0 : without_progress + 1;
            left = now;
        }
    }
    if (WireGroupPool* groups = WireGroupPool::instance()) groups->leave_all(this);
    tell_close(error);
    delete this;
}

void WireLinkLayer::drained_event() {
    if (send_buffer_.size() != 0) {
        // Deferred bytes queued after the socket ran dry: no send is asked
        // for them and the protocol hears of no drain, so nothing would
        // ever take them (a peer's haves, its keep-alive timer). They go
        // now; their drain follows.
        if (!closing_ || close_after_send_) request_sending();
        return;
    }
    if (close_after_send_) {
        if (!graceful_close_started_) {
            graceful_close_started_ = true;
            close_socket(true);
        }
        return;
    }
    if (closing_) return;
    if (InterfaceWireCallback* callback = adaptor()) callback->on_sent(this, owner_);
}

bool WireLinkLayer::claim(const char* data, std::uint32_t length) {
    const std::uint32_t peer = peer_ip();
    const std::uint32_t local = local_ip();
    for (std::uint8_t protocol = 1; protocol < wire_protocol_count; ++protocol) {
        InterfaceWireCallback* callback = wire_callback(protocol);
        if (!callback || !callback->accept_incoming(data, length, &peer, peer_port(), &local, local_port()))
            continue;
        protocol_ = protocol;
        callback->create_incoming(this, owner_);
        if (owner_) return true;
        // The protocol took the bytes but made nothing to serve them.
        closing_ = true;
        close_socket(false);
        return false;
    }
    return false;
}

void WireLinkLayer::deliver() {
    if (closing_ || close_after_send_) return;
    const char* data = nullptr;
    std::size_t length = 0;
    std::size_t fresh = 0;
    receive_buffer_.take(data, length, fresh);
    const auto total = static_cast<std::uint32_t>(length);
    if (total == 0 || (protocol_ == wire_protocol_unknown && !claim(data, total))) {
        receive_buffer_.remove(0);
        return;
    }
    // The socket stops reading above the limit; taking data must restart it.
    const bool held_back = receive_buffer_.size() > max_buffered_input;
    // The peer protocol is handed a burst a part at a time (it may keep the
    // unconsumed end of what it was shown, and frames whole messages only):
    // the rest comes in another delivery, so other links and the toolkit
    // get their turn between the parts.
    const std::uint32_t part = protocol_ == wire_protocol_bittorrent_peer ? delivery_part_bytes : total;
    std::uint32_t shown = std::min(total, part);
    std::uint32_t used = 0;
    std::int32_t result = 0;
    auto offered_fresh = static_cast<std::uint32_t>(fresh);
    while (InterfaceWireCallback* callback = adaptor()) {
        const std::uint32_t offered = shown - used;
        std::int32_t consumed = 0;
        callback->on_received(this, owner_, data + used, offered, std::min(offered_fresh, offered), consumed);
        if (consumed == wire_close_now || consumed == wire_close_after_send) {
            result = consumed;
            break;
        }
        if (consumed < 0 || static_cast<std::uint32_t>(consumed) > offered)
            Core_Common::crash(3, consumed, offered);
        used += static_cast<std::uint32_t>(consumed);
        offered_fresh = 0;
        if (closing_) break;
        // Nothing taken of a first part that ends inside a message: the part
        // grows until it holds that message.
        if (consumed == 0 && used == 0 && shown < total) {
            shown = std::min(total, shown + part);
            continue;
        }
        // The rest is offered again at once while the protocol keeps taking
        // some of it; nothing more once it closed or aborted the link.
        if (consumed == 0 || used == shown) break;
    }
    receive_buffer_.remove(result < 0 ? total : used);
    // More waits when the part shown ended before the view did, or when
    // bytes are queued behind the view (a later run; one the protocol needs
    // to finish a message joins the view at the next take).
    const std::size_t queued = receive_buffer_.size();
    const bool more = used > 0 ? shown < total || queued > total - used : queued > total;
    if (result >= 0 && !closing_ && more && delivery_sender_.pending_count() == 0)
        delivery_sender_.post([this] { deliver(); }, "WireLinkLayer::deliver_rest");
    if (held_back && result >= 0 && used > 0 && queued <= max_buffered_input) resume_reading();
    if (result == wire_close_now) {
        closing_ = true;
        close_after_send_ = false;
        tell_close(no_error);
        close_socket(false);
    } else if (result == wire_close_after_send) {
        closing_ = true;
        close_after_send_ = true;
        tell_close(no_error);
        request_sending();
    }
}

void WireLinkLayer::request_sending() {
    if (send_request_waiting_) return;
    send_request_waiting_ = true;
    request_sender_.post([this] { send_request(); }, "WireLinkLayer::send_request");
}

void WireLinkLayer::send_request() {
    send_request_waiting_ = false;
    if (pending_ || connecting_) return;
    InterfaceSocketFunc* func = socket_func();
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    if (socket_ != 0 && func) func->tcp_start(handle(), socket_);
}

void WireLinkLayer::resume_reading() {
    InterfaceSocketFunc* func = socket_func();
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    if (socket_ != 0 && func) func->tcp_resume_reading(handle(), socket_);
}

void WireLinkLayer::close_socket(bool graceful) {
    if (WireGroupPool* groups = WireGroupPool::instance()) groups->leave_all(this);
    InterfaceSocketFunc* func = socket_func();
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    if (socket_ != 0 && func) func->tcp_close(handle(), socket_, graceful);
}

void WireLinkLayer::close_by_protocol() {
    owner_ = nullptr;
    closing_ = true;
    if (pending_) {
        // Finished at once, without callbacks.
        if (WireLinkPool* pool = WireLinkPool::instance()) pool->remove_pending(this);
        closed_event(no_error);
        return;
    }
    close_socket(false);
}

void WireLinkLayer::abort_by_protocol() {
    const bool was_closing = closing_;
    closing_ = true;
    if (pending_) {
        if (was_closing) return;  // its close is already on the way
        // A pending link has no socket whose close would report back: its
        // close is reported from here, as a later event.
        if (WireLinkPool* pool = WireLinkPool::instance()) pool->remove_pending(this);
        event_sender_.post([this] { closed_event(no_error); }, "WireLinkLayer::on_close");
        return;
    }
    close_socket(false);
}

void WireLinkLayer::send(const char* data, std::uint32_t length, bool defer) {
    if (length == 0) return;
    send_buffer_.append(data, length);
    if (!defer) request_sending();
}

void WireLinkLayer::resume_receive() {
    if (resume_waiting_) return;
    resume_waiting_ = true;
    request_sender_.post(
        [this] {
            resume_waiting_ = false;
            deliver();
        },
        "WireLinkLayer::resume_receive");
}

void WireLinkLayer::disable_timeout() {
    InterfaceSocketFunc* func = socket_func();
    std::lock_guard<Core_Common::ShortHoldMutex> guard(socket_lock_);
    if (socket_ != 0 && func) func->tcp_set_timeout(handle(), socket_, 0);
}

}  // namespace Core_Wire
