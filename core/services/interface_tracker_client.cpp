/*
 * Creates and deletes four process-wide objects, each reached through its class's static instance,
 * and passes incoming UDP datagrams to one of them. Teardown removes the task factory first and
 * then deletes the objects in the reverse order of their creation.
 */
#include "core/services/interface_tracker_client.h"

#include "core/services/task_tracker.h"
#include "core/services/tracker_client_udp_manage.h"
#include "core/services/tracker_policy.h"
#include "core/services/tracker_reply_reader.h"
#include "core/services/tracker_settings.h"

namespace Core_TrackerClient {

// Repeats the teardown for a module destroyed without uninitialize. After uninitialize it does no
// harm, since each instance is null by then and deleting null does nothing.
InterfaceTrackerClient::~InterfaceTrackerClient() { delete_working_objects(); }

void InterfaceTrackerClient::initialize() {
    // Deleting the old instance first lets a repeated initialize replace each object instead of
    // leaking it.
    delete TrackerPolicy::instance();
    TrackerPolicy::set_instance(new TrackerPolicy);
    delete TrackerSettings::instance();
    TrackerSettings::set_instance(new TrackerSettings);
    delete TrackerClientUDPManage::instance();
    TrackerClientUDPManage::set_instance(new TrackerClientUDPManage);
    delete TrackerReplyReader::instance();
    TrackerReplyReader::set_instance(new TrackerReplyReader);
    // Tasks made from now on announce through the tracker client.
    Core_BitTorrent::TaskTracker::install_factory(true);
}

void InterfaceTrackerClient::start() {}
void InterfaceTrackerClient::stop() {}

void InterfaceTrackerClient::uninitialize() { delete_working_objects(); }

void InterfaceTrackerClient::delete_working_objects() {
    Core_BitTorrent::TaskTracker::install_factory(false);
    delete TrackerReplyReader::instance();
    TrackerReplyReader::set_instance(nullptr);
    delete TrackerClientUDPManage::instance();
    TrackerClientUDPManage::set_instance(nullptr);
    delete TrackerSettings::instance();
    TrackerSettings::set_instance(nullptr);
    delete TrackerPolicy::instance();
    TrackerPolicy::set_instance(nullptr);
}

bool InterfaceTrackerClient::on_udp_received(Core_Socket::udp_package_ptr package) {
    TrackerClientUDPManage* manage = TrackerClientUDPManage::instance();
    // The instance is null outside the initialised span, so the datagram is reported as not taken.
    if (manage == nullptr) return false;
    return manage->on_udp_tracker_datagram(package);
}

}  // namespace Core_TrackerClient
