/*
 * Hands the wrapper its callback at construction and cancels it ahead of its automatic deletion.
 */
#include "core/services/interface_torrent_share_submit.h"

namespace Core_P2SPClient {

InterfaceTorrentShareSubmit::InterfaceTorrentShareSubmit()
    : wrapper_(std::make_unique<TorrentShareSubmitWrapper>(this)) {}

InterfaceTorrentShareSubmit::~InterfaceTorrentShareSubmit() { wrapper_->cancel(); }

}  // namespace Core_P2SPClient
