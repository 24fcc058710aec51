#include "core/services/interface_tracker_client_callback.h"

#include "core/services/tracker_client_list.h"

namespace Core_TrackerClient {

InterfaceTrackerClientCallback::~InterfaceTrackerClientCallback() { delete list_; }

}  // namespace Core_TrackerClient
