/*
 * The wrapper gets its owner at construction and is cancelled before the members are destroyed.
 */
#include "core/services/interface_mirror_query.h"

namespace Core_P2SPClient {

InterfaceMirrorQuery::InterfaceMirrorQuery() : wrapper_(std::make_unique<MirrorQueryWrapper>(this)) {}

InterfaceMirrorQuery::~InterfaceMirrorQuery() { wrapper_->cancel(); }

}  // namespace Core_P2SPClient
