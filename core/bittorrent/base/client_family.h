#pragma once
// The families of BitTorrent programs the peer filters tell apart. The values
// are fixed: they are the positions of the two-letter codes in the options'
// refused-client list ("qm,bs,fg,of,qq,ut,az,xl,un").

namespace Core_BitTorrent {

enum client_family_enum : int {
    client_qm = 0,  // our own family
    client_bs = 1,  // BitSpirit
    client_fg = 2,  // FlashGet
    client_of = 3,  // the official client
    client_qq = 4,  // QQDownload
    client_ut = 5,  // uTorrent
    client_az = 6,  // Azureus
    client_xl = 7,  // XunLei
    client_un = 8,  // unknown
};

}  // namespace Core_BitTorrent
