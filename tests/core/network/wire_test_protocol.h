#pragma once
// Stand-ins for the protocols above the wire layer: a protocol object that
// records every event of its link and consumes received bytes as the test
// scripts, and protocol modules for the three adaptor templates whose accept
// tests the test sets. Everything runs on the thread that pumps the core.
#include "core/network/interface_wire_callback.h"
#include "core/network/wire_link_calls.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv_test {

struct wire_event_t {
    std::string kind;  // "connected", "connect_failed", "received", "sent", "close", "deleted"
    std::string data;  // the offered bytes of "received", when at most 4096
    int error = 0;
    std::uint32_t fresh = 0;
    std::uint32_t length = 0;  // how many bytes were offered
};

// What a protocol object saw; it outlives the object (servers' objects are
// deleted by their adaptor).
struct wire_log_t {
    std::vector<wire_event_t> events;
    std::string consumed;  // every byte consumed, in order

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const wire_event_t& e : events) out.push_back(e.kind);
        return out;
    }
    const wire_event_t* last(const std::string& kind) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
    bool has(const std::string& kind) const { return last(kind) != nullptr; }
};

class FakeWireConnection {
public:
    // Bytes to consume of an offer (default: all); may return -1 or -2.
    // `offered` is empty for offers above 4096 bytes.
    using script_t =
        std::function<std::int32_t(const std::string& offered, std::uint32_t length, std::uint32_t fresh)>;

    FakeWireConnection() : log(std::make_shared<wire_log_t>()) {}
    // An outgoing link still open is closed, so that no event reaches the
    // object after a test ended early.
    ~FakeWireConnection() {
        if (link && !incoming) {
            try {
                Core_Wire::wire_close(this, link);
            } catch (const Core_Wire::wire_owner_error&) {
            }
        }
        log->events.push_back({"deleted", "", 0, 0, 0});
    }

    void on_wire_close(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
        log->events.push_back({"close", "", error.value(), 0, 0});
        link = nullptr;
    }
    void on_wire_connected(Core_Wire::WireLinkLayer*) { log->events.push_back({"connected", "", 0, 0, 0}); }
    void on_wire_connect_failed(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
        log->events.push_back({"connect_failed", "", error.value(), 0, 0});
    }
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer*, const char* data, std::uint32_t length,
                                  std::uint32_t fresh) {
        // Large offers are not copied: a protocol that consumes nothing is
        // offered its whole buffer again and again.
        const std::string offered = length <= 4096 ? std::string(data, length) : std::string();
        log->events.push_back({"received", offered, 0, fresh, length});
        const std::int32_t consumed = script ? script(offered, length, fresh) : static_cast<std::int32_t>(length);
        if (consumed > 0) log->consumed.append(data, std::min<std::size_t>(static_cast<std::size_t>(consumed), length));
        return consumed;
    }
    void on_wire_sent(Core_Wire::WireLinkLayer*) { log->events.push_back({"sent", "", 0, 0, 0}); }

    // Opens an outgoing link owned by this object.
    bool connect(std::uint8_t protocol, const std::string& host, std::uint16_t port, bool urgent = false,
                 std::uint8_t caller = 2) {
        return Core_Wire::wire_connect(this, link, protocol, host, port, caller, urgent);
    }
    void send(const std::string& bytes, bool defer = false) {
        Core_Wire::wire_send(link, this, bytes.data(), static_cast<std::uint32_t>(bytes.size()), defer);
    }

    Core_Wire::WireLinkLayer* link = nullptr;
    bool incoming = false;
    script_t script;
    std::shared_ptr<wire_log_t> log;
};

// An object a fake protocol module made for an incoming link, with the peer
// address the peer adaptor gave. The server adaptor deletes its objects
// itself; those of the peer adaptor are kept here (`owned`) until reset.
struct fake_incoming_t {
    FakeWireConnection* object;
    std::shared_ptr<wire_log_t> log;
    std::uint32_t peer_ip = 0;
    std::uint16_t peer_port = 0;
    std::unique_ptr<FakeWireConnection> owned;
};

// A protocol module for any of the adaptor templates; Tag keeps the static
// state of each apart.
template <int Tag>
struct FakeWireModule {
    using wire_owner_t = FakeWireConnection;

    static inline std::function<bool(const std::string& data)> accept;
    static inline FakeWireConnection::script_t script;
    // The server adaptor's module claims links but makes no object for them.
    static inline bool make_nothing = false;
    // The objects made for incoming links (see fake_incoming_t).
    using incoming_t = fake_incoming_t;
    static inline std::vector<incoming_t> incoming;

    static void reset() {
        accept = nullptr;
        script = nullptr;
        make_nothing = false;
        incoming.clear();
    }
    static bool accept_incoming(const char* data, std::uint32_t length, std::uint32_t, std::uint16_t, std::uint32_t,
                                std::uint16_t) {
        return accept && accept(std::string(data, length));
    }
    // Server adaptor.
    static FakeWireConnection* create_incoming(Core_Wire::WireLinkLayer* link) {
        if (make_nothing) return nullptr;
        FakeWireConnection* object = make(link);
        incoming.push_back({object, object->log, 0, 0, nullptr});
        return object;
    }
    // Peer adaptor.
    static FakeWireConnection* create_incoming(Core_Wire::WireLinkLayer* link, std::uint32_t peer_ip,
                                               std::uint16_t peer_port) {
        FakeWireConnection* object = make(link);
        incoming.push_back({object, object->log, peer_ip, peer_port, std::unique_ptr<FakeWireConnection>(object)});
        return object;
    }

private:
    static FakeWireConnection* make(Core_Wire::WireLinkLayer* link) {
        auto* object = new FakeWireConnection;
        object->link = link;
        object->incoming = true;
        object->script = script;
        return object;
    }
};

}  // namespace qv_test
