/*
 * Creates the settings record in initialize and frees it in uninitialize; start and stop do
 * nothing, so a stop keeps the record.
 */
#include "core/taskmanage/interface_multi_download.h"

namespace Core_MultiDownload {

InterfaceMultiDownload::~InterfaceMultiDownload() = default;

void InterfaceMultiDownload::initialize() { settings_ = std::make_unique<multi_download_settings_t>(); }
void InterfaceMultiDownload::start() {}
void InterfaceMultiDownload::stop() {}
void InterfaceMultiDownload::uninitialize() { settings_.reset(); }

}  // namespace Core_MultiDownload
