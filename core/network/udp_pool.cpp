/*
 * Datagrams pass through two bounded queues, each behind its own mutex. Sending is a plain
 * hand-over: wire_udp_send queues a datagram and wakes the sender, and take_send pops the front.
 * Receiving goes from on_received, which tries the immediate slots first, through the receive
 * queue to drain, which calls the queued slots with no pool lock held. The flag drain_posted_ ties
 * the two receiving steps together and changes only under the receive lock.
 */
#include "core/network/udp_pool.h"

#include "core/common/timestamp.h"
#include "core/network/interface_socket_callback.h"
#include "core/network/wire_protocol_table.h"

namespace Core_Wire {

UDPPool::~UDPPool() {
    std::lock_guard<std::mutex> guard(recv_.lock);
    sender_.cancel_pending();
    drain_posted_ = false;
}

void UDPPool::add_callback(InterfaceUDPCallback* callback) {
    if (!callback) return;
    std::lock_guard<std::mutex> guard(callbacks_lock_);
    // The list is copied, not extended in place, because on_received and drain iterate over their
    // snapshot without this lock.
    auto list = std::make_shared<callback_list_t>(*callbacks_);
    list->push_back(callback);
    callbacks_ = std::move(list);
}

std::shared_ptr<const UDPPool::callback_list_t> UDPPool::callbacks() const {
    std::lock_guard<std::mutex> guard(callbacks_lock_);
    return callbacks_;
}

void UDPPool::queue_send(Core_Socket::udp_package_ptr package) {
    if (!package) return;
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    Core_Socket::udp_package_ptr dropped;  // released outside the lock
    std::lock_guard<std::mutex> guard(send_.lock);
    if (send_.items.size() >= max_send_queue) {
        dropped = std::move(send_.items.front());
        send_.items.pop_front();
    }
    send_.items.push_back(std::move(package));
}

Core_Socket::udp_package_ptr UDPPool::take_send() {
    std::lock_guard<std::mutex> guard(send_.lock);
    if (send_.items.empty()) return {};
    Core_Socket::udp_package_ptr package = std::move(send_.items.front());
    send_.items.pop_front();
    return package;
}

void UDPPool::on_received(Core_Socket::udp_package_ptr package) {
    if (!package) return;
    const std::shared_ptr<const callback_list_t> list = callbacks();
    for (InterfaceUDPCallback* callback : *list)
        if (callback->on_udp_received_immediate(package)) return;

    Core_Socket::udp_package_ptr dropped;
    std::lock_guard<std::mutex> guard(recv_.lock);
    if (recv_.items.size() >= max_recv_queue) {
        dropped = std::move(recv_.items.front());
        recv_.items.pop_front();
    }
    recv_.items.push_back(std::move(package));
    if (!drain_posted_) post_drain();
}

// Callers hold recv_.lock, so setting the flag and posting cannot interleave with another thread's
// check of it.
void UDPPool::post_drain() {
    drain_posted_ = true;
    sender_.post([this] { drain(); }, "UDPPool::drain");
}

void UDPPool::drain() {
    Core_Common::timestamp_auto watch;
    const std::shared_ptr<const callback_list_t> list = callbacks();
    for (;;) {
        Core_Socket::udp_package_ptr package;
        {
            std::lock_guard<std::mutex> guard(recv_.lock);
            if (recv_.items.empty()) {
                // Cleared under the same lock that found the queue empty: a datagram pushed later
                // sees false and posts a new drain, so none is left waiting unnoticed.
                drain_posted_ = false;
                return;
            }
            package = std::move(recv_.items.front());
            recv_.items.pop_front();
        }
        for (InterfaceUDPCallback* callback : *list)
            if (callback->on_udp_received(package)) break;
        package.reset();
        // Checked after each datagram, so every drain that finds one handles at least one; a slow
        // callback can overrun the slice.
        if (watch.elapsed_milliseconds() > drain_slice_ms) {
            // The rest waits behind whatever else the core's thread has to do.
            std::lock_guard<std::mutex> guard(recv_.lock);
            if (recv_.items.empty()) {
                drain_posted_ = false;
            } else {
                post_drain();
            }
            return;
        }
    }
}

void UDPPool::cancel_delivery() {
    std::lock_guard<std::mutex> guard(recv_.lock);
    sender_.cancel_pending();
    // Without this reset on_received would never post again; the next datagram's drain also takes
    // those left waiting, oldest first.
    drain_posted_ = false;
}

std::size_t UDPPool::send_size() const {
    std::lock_guard<std::mutex> guard(send_.lock);
    return send_.items.size();
}

std::size_t UDPPool::recv_size() const {
    std::lock_guard<std::mutex> guard(recv_.lock);
    return recv_.items.size();
}

void register_udp_callback(InterfaceUDPCallback* callback) {
    if (UDPPool* pool = UDPPool::instance()) pool->add_callback(callback);
}

void wire_udp_send(Core_Socket::udp_package_ptr package) {
    InterfaceSocketFunc* func = socket_func();
    UDPPool* pool = UDPPool::instance();
    if (!func || !pool || !package) return;
    // Queued before the wake, so that the woken thread finds it.
    pool->queue_send(std::move(package));
    func->wake_udp_send();
}

}  // namespace Core_Wire
