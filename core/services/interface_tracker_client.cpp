#include "core/services/interface_tracker_client.h"

namespace Core_TrackerClient {

void InterfaceTrackerClient::initialize() {}
void InterfaceTrackerClient::start() {}
void InterfaceTrackerClient::stop() {}
void InterfaceTrackerClient::uninitialize() {}

}  // namespace Core_TrackerClient
