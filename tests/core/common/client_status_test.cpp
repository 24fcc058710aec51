/*
 * Checks how a status record merges address and reachability reports from several sources into the
 * one snapshot that get_status returns. Setters feed the record, and each test reads the outcome
 * back through a snapshot. Changes of the local address also go to a callback that is installed
 * through a free function and not through the record, so the fixture has to clear it after each
 * test.
 */
#include "core/common/client_status.h"

#include "core/common/ip_address.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace Core_Common;

class recording_ip_callback : public InterfaceClientStatusIPCallback {
public:
    explicit recording_ip_callback(client_status_t& status) : status_(status) {}
    // The join makes locking mistakes visible: if the caller still held the record's lock, the new
    // thread would block in get_status and the test would hang. It also lets the vector be filled
    // from that thread without a lock of its own.
    void on_local_ip_changed(const std::uint32_t& ip) override {
        // Called outside the record's lock: another thread can read the record.
        std::thread([this] { seen_from_other_thread.push_back(status_.get_status().local_ip); })
            .join();
        calls.push_back(ip);
    }
    std::vector<std::uint32_t> calls;
    std::vector<std::uint32_t> seen_from_other_thread;

private:
    client_status_t& status_;
};

class ClientStatus : public ::testing::Test {
protected:
    // The callback objects live on a test's stack, so a pointer left installed would dangle when
    // the next test sets an address.
    void TearDown() override { set_client_status_ip_callback(nullptr); }
    client_status_t status;
};

TEST_F(ClientStatus, LocalAddressChangesAreAnnouncedOnce) {
    recording_ip_callback callback(status);
    set_client_status_ip_callback(&callback);
    const std::uint32_t lan = ip_from_string("192.168.1.20");
    status.set_local_ip(ip_from_string("127.0.0.1"));
    // Any 127.x address counts as loopback, not just 127.0.0.1.
    status.set_local_ip(ip_from_string("127.5.5.5"));
    status.set_local_ip(0);
    EXPECT_TRUE(callback.calls.empty());
    EXPECT_EQ(status.get_status().local_ip, 0u);

    status.set_local_ip(lan);
    status.set_local_ip(lan);
    EXPECT_EQ(callback.calls, std::vector<std::uint32_t>{lan});
    EXPECT_EQ(callback.seen_from_other_thread, std::vector<std::uint32_t>{lan});
    EXPECT_EQ(status.get_status().local_ip, lan);

    set_client_status_ip_callback(nullptr);
    status.set_local_ip(ip_from_string("10.1.1.1"));  // stored, nobody told
    EXPECT_EQ(status.get_status().local_ip, ip_from_string("10.1.1.1"));
    EXPECT_EQ(callback.calls.size(), 1u);
}

TEST_F(ClientStatus, ExternalReportsOfPrivateAddressesAreIgnored) {
    using setter_t = void (client_status_t::*)(const std::uint32_t&);
    const setter_t setters[] = {&client_status_t::set_ip_from_upnp,
                                &client_status_t::set_ip_from_tracker,
                                &client_status_t::set_ip_from_peer};
    const std::uint32_t public_ip = ip_from_string("172.217.16.14");  // public, though 172.x
    for (setter_t setter : setters) {
        // A fresh record for each setter, because the snapshot merges the sources and an earlier
        // setter's address could hide this one's result.
        client_status_t record;
        for (const char* ignored : {"0.0.0.0", "192.168.1.5", "172.20.0.1", "10.0.0.8",
                                    "100.64.1.1", "127.0.0.1", "169.254.9.9"}) {
            (record.*setter)(ip_from_string(ignored));
            EXPECT_EQ(record.get_status().external_ip, 0u) << ignored;
        }
        (record.*setter)(public_ip);
        EXPECT_EQ(record.get_status().external_ip, public_ip);
        (record.*setter)(ip_from_string("192.168.0.1"));  // does not erase the known one
        EXPECT_EQ(record.get_status().external_ip, public_ip);
    }
}

TEST_F(ClientStatus, SnapshotPrefersHelperThenPeerThenTrackerThenRouter) {
    const std::uint32_t upnp = ip_from_string("81.0.0.1"), tracker = ip_from_string("82.0.0.1"),
                        peer = ip_from_string("83.0.0.1"), helper = ip_from_string("84.0.0.1");
    // Sources report from the weakest to the strongest, so each new address must displace the one
    // before it.
    status.set_ip_from_upnp(upnp);
    EXPECT_EQ(status.get_status().external_ip, upnp);
    status.set_ip_from_tracker(tracker);
    EXPECT_EQ(status.get_status().external_ip, tracker);
    status.set_ip_from_peer(peer);
    EXPECT_EQ(status.get_status().external_ip, peer);
    status.set_external_ip({helper, 0, 0});
    EXPECT_EQ(status.get_status().external_ip, helper);
    // Rank goes by source and not by time.
    status.set_ip_from_upnp(ip_from_string("85.0.0.1"));  // a later router report does not win
    EXPECT_EQ(status.get_status().external_ip, helper);
    // The helper's finding is stored as reported, even a private address.
    status.set_external_ip({ip_from_string("10.0.0.1"), 0, 0});
    EXPECT_EQ(status.get_status().external_ip, ip_from_string("10.0.0.1"));
}

TEST_F(ClientStatus, ReachabilityFollowsTheHelperWhenItSaysSo) {
    client_status_snapshot_t snapshot = status.get_status();
    EXPECT_EQ(snapshot.reachable, 0);
    EXPECT_EQ(snapshot.flag, 0);
    EXPECT_EQ(snapshot.port, 0);

    status.set_tcp_reachable(ip_from_string("192.168.1.9"));  // a LAN peer proves nothing
    EXPECT_EQ(status.get_status().reachable, 0);
    status.set_external_ip({ip_from_string("84.0.0.1"), 0, 0});
    status.set_tcp_reachable(ip_from_string("84.1.2.3"));
    EXPECT_EQ(status.get_status().reachable, 1);  // helper said 0: the peer's evidence counts

    // The earlier peer evidence alone would give 1, so reading 7 shows that a nonzero value from
    // the helper wins and is passed on unchanged.
    status.set_external_ip({ip_from_string("84.0.0.1"), 7, 1});
    snapshot = status.get_status();
    EXPECT_EQ(snapshot.reachable, 7);
    EXPECT_EQ(snapshot.flag, 1);
}

}  // namespace
