/*
 * Holds the process's single helper client and carries UDP probes from the receive thread to the
 * detectors on the core's thread. offer_udp_probe() recognises a probe and posts on_probe()
 * through the client, which then passes it to the registered handlers' detectors. A mutex guards
 * only the client pointer; the server and handler lists have no lock of their own and belong to
 * the core's thread.
 */
#include "core/network/qmip_client_impl.h"

#include "core/common/random_source.h"
#include "core/network/interface_qmip_client_handler.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/network/ip_detector.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace Core_QMIPClient {

const std::uint8_t qmip_probe_magic[8] = {0xF5, 0x2C, 0x7A, 0x46, 0xE8, 0x30, 0x31, 0xBB};

namespace {

// Guards the pointer between the core's thread (which creates and deletes the
// client) and the UDP receive thread (which posts through it).
std::mutex g_client_lock;
QMIPClientImpl* g_client = nullptr;

}  // namespace

bool is_qmip_probe(const Core_Socket::udp_package_t& package) {
    // The size is checked first, so memcmp never reads past a datagram shorter than 8 bytes.
    return package.payload.size() >= sizeof qmip_probe_magic &&
           std::memcmp(package.payload.data(), qmip_probe_magic, sizeof qmip_probe_magic) == 0;
}

void QMIPClientImpl::set_server_list(const std::vector<std::string>& servers) {
    servers_ = servers;
    // An empty list has no range to draw from, so its index is simply 0.
    index_ = servers_.empty() ? 0 : Core_Common::random_below(static_cast<unsigned>(servers_.size()));
}

bool QMIPClientImpl::next_server(std::string& out) {
    if (servers_.empty()) return false;
    if (index_ >= servers_.size()) index_ = 0;
    out = servers_[index_];
    // The index wraps at the end: with three servers and index 2, the third is returned and the
    // index goes back to 0.
    index_ = (index_ + 1) % servers_.size();
    return true;
}

void QMIPClientImpl::add_handler(InterfaceQMIPClientHandler* handler) {
    if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) handlers_.push_back(handler);
}

void QMIPClientImpl::remove_handler(InterfaceQMIPClientHandler* handler) {
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

void QMIPClientImpl::stop_all() {
    for (InterfaceQMIPClientHandler* handler : handlers_) {
        handler->detector().stop();
        Core_SOAPServer::soap_server_remove_handler(&handler->detector());
    }
    handlers_.clear();
}

void QMIPClientImpl::post_probe() {
    // Only probes post through this sender, and only the UDP receive thread
    // posts them.
    if (sender_.pending_count() > 0) return;
    sender_.post(boost::bind(&QMIPClientImpl::on_probe, this), "QMIPClient::on_probe");
}

void QMIPClientImpl::on_probe() {
    // A handler's callback may destroy handlers: work on a copy and skip the
    // ones that left meanwhile.
    const std::vector<InterfaceQMIPClientHandler*> handlers = handlers_;
    // The search runs against the live list before each pointer is used, since an earlier callback
    // may have removed that handler.
    for (InterfaceQMIPClientHandler* handler : handlers) {
        if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) continue;
        handler->detector().on_udp_probe();
    }
}

QMIPClientImpl* qmip_client() {
    std::lock_guard<std::mutex> lock(g_client_lock);
    return g_client;
}

void create_qmip_client() {
    // This comes before the lock is taken, because delete_qmip_client() locks the same mutex,
    // which is not recursive.
    delete_qmip_client();
    auto client = std::make_unique<QMIPClientImpl>();
    std::lock_guard<std::mutex> lock(g_client_lock);
    g_client = client.release();
}

void delete_qmip_client() {
    QMIPClientImpl* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_client_lock);
        // The pointer is null before the object is destroyed, so the receive thread finds no
        // client from then on, and the destructor runs without the lock held.
        std::swap(client, g_client);
    }
    delete client;
}

void set_server_list(const std::vector<std::string>& servers) {
    if (QMIPClientImpl* client = qmip_client()) client->set_server_list(servers);
}

bool offer_udp_probe(const Core_Socket::udp_package_ptr& package) {
    if (!package || !is_qmip_probe(*package)) return false;
    // The lock is held until the probe is posted; released after the null check, it would let the
    // core's thread delete the client in between.
    std::lock_guard<std::mutex> lock(g_client_lock);
    if (!g_client) return false;
    g_client->post_probe();
    return true;
}

}  // namespace Core_QMIPClient
