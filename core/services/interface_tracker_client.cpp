#include "core/services/interface_tracker_client.h"

#include "core/services/tracker_policy.h"
#include "core/services/tracker_settings.h"

namespace Core_TrackerClient {

InterfaceTrackerClient::~InterfaceTrackerClient() { delete_working_objects(); }

void InterfaceTrackerClient::initialize() {
    delete TrackerPolicy::instance();
    TrackerPolicy::set_instance(new TrackerPolicy);
    delete TrackerSettings::instance();
    TrackerSettings::set_instance(new TrackerSettings);
}

void InterfaceTrackerClient::start() {}
void InterfaceTrackerClient::stop() {}

void InterfaceTrackerClient::uninitialize() { delete_working_objects(); }

void InterfaceTrackerClient::delete_working_objects() {
    delete TrackerSettings::instance();
    TrackerSettings::set_instance(nullptr);
    delete TrackerPolicy::instance();
    TrackerPolicy::set_instance(nullptr);
}

bool InterfaceTrackerClient::on_udp_received(Core_Socket::udp_package_ptr package) {
    package.reset();
    return false;
}

}  // namespace Core_TrackerClient
