/*
 * Keeps wrapper and callback together: made in the constructor, cancelled before member
 * destruction frees it.
 */
#include "core/services/interface_torrent_share_query.h"

namespace Core_P2SPClient {

InterfaceTorrentShareQuery::InterfaceTorrentShareQuery()
    : wrapper_(std::make_unique<TorrentShareQueryWrapper>(this)) {}

InterfaceTorrentShareQuery::~InterfaceTorrentShareQuery() { wrapper_->cancel(); }

}  // namespace Core_P2SPClient
