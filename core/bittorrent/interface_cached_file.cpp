/*
 * All four lifecycle steps are empty and leave no state behind them.
 */
#include "core/bittorrent/interface_cached_file.h"

namespace Core_CachedFile {

void InterfaceCachedFile::initialize() {}
void InterfaceCachedFile::start() {}
void InterfaceCachedFile::stop() {}
void InterfaceCachedFile::uninitialize() {}

}  // namespace Core_CachedFile
