#!/usr/bin/python3
"""A libtorrent peer for the end-to-end tests: seeds or downloads one torrent
on 127.0.0.1 (or the address given) and writes its counters to a status file until it is ended,
with the number of connections that reached it (whether or not their
handshake went through) and of the peers it exchanged handshakes with over
encrypted and over plain connections.

Run by /usr/bin/python3 (Debian's python3-libtorrent). DHT, local discovery,
UPnP, NAT-PMP and uTP are off, so it meets only the tracker of the torrent and
the peers given with --peer.
"""
import argparse
import json
import os
import signal
import sys
import time

import libtorrent as lt

ENCRYPTION = {
    # in/out policy, allowed level
    "plain": (lt.enc_policy.disabled, lt.enc_level.plaintext),
    "either": (lt.enc_policy.enabled, lt.enc_level.both),
    "required": (lt.enc_policy.forced, lt.enc_level.rc4),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--save", required=True, help="folder holding (or receiving) the data")
    parser.add_argument("--port", type=int, required=True, help="listening port")
    parser.add_argument("--listen-ip", default="127.0.0.1", help="listening address")
    parser.add_argument("--request-queue", type=int, default=0,
                        help="requests a peer may queue here (announced as reqq), 0 libtorrent's default")
    parser.add_argument("--status", required=True, help="file rewritten with the counters")
    parser.add_argument("--encryption", choices=sorted(ENCRYPTION), default="either")
    parser.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0 none")
    parser.add_argument("--peer", action="append", default=[], help="ip:port to connect to")
    parser.add_argument("--peer-id", default="", help="the whole peer id (20 characters), else libtorrent's own")
    args = parser.parse_args()

    policy, level = ENCRYPTION[args.encryption]
    base_alerts = (lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
                   | lt.alert.category_t.peer_notification)
    session = lt.session({
        "listen_interfaces": "%s:%d" % (args.listen_ip, args.port),
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "out_enc_policy": int(policy),
        "in_enc_policy": int(policy),
        "allowed_enc_level": int(level),
        "prefer_rc4": args.encryption == "required",
        "upload_rate_limit": args.upload_limit,
        "announce_to_all_trackers": True,
        "announce_to_all_tiers": True,
        # Blocks sent are noted until the first, whose time (the system's
        # monotonic clock, the one the tests read) the status file keeps: the
        # counters above only move once a second.
        "alert_mask": base_alerts | lt.alert.category_t.upload_notification,
    })
    if args.peer_id:
        # A fingerprint of 20 characters is the whole peer id.
        session.apply_settings({"peer_fingerprint": args.peer_id})
    if args.request_queue:
        # Requests beyond it are dropped without a word to peers that do
        # not speak the fast extension.
        session.apply_settings({"max_allowed_in_request_queue": args.request_queue})
    if args.upload_limit:
        # Loopback peers are "local" and unlimited by default: they join
        # the global class, which the rate limit applies to.
        every_address = lt.ip_filter()
        every_address.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        session.set_peer_class_filter(every_address)
    info = lt.torrent_info(args.torrent)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = args.save
    handle = session.add_torrent(params)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    connected = False
    first_upload_ms = 0
    incoming = 0
    # Connections that ended before the other side's handshake came (no peer
    # id known): refused.
    refused = 0
    handshaken = {"encrypted": set(), "plain": set()}
    while not stopping:
        for alert in session.pop_alerts():
            if isinstance(alert, lt.block_uploaded_alert) and not first_upload_ms:
                first_upload_ms = int(time.monotonic() * 1000)
                session.apply_settings({"alert_mask": base_alerts})
            elif isinstance(alert, lt.incoming_connection_alert):
                incoming += 1
            elif isinstance(alert, lt.peer_disconnected_alert) and alert.pid.is_all_zeros():
                refused += 1
            elif alert.category() & lt.alert.category_t.error_notification:
                print(alert.message(), file=sys.stderr, flush=True)
        status = handle.status()
        if not connected and status.state in (lt.torrent_status.downloading, lt.torrent_status.seeding,
                                               lt.torrent_status.finished):
            for peer in args.peer:
                ip, port = peer.rsplit(":", 1)
                handle.connect_peer((ip, int(port)))
            connected = True
        for peer in handle.get_peer_info():
            if peer.flags & (lt.peer_info.handshake | lt.peer_info.connecting):
                continue
            encrypted = peer.flags & (lt.peer_info.rc4_encrypted | lt.peer_info.plaintext_encrypted)
            handshaken["encrypted" if encrypted else "plain"].add(peer.ip)
        record = {
            "state": str(status.state),
            "progress": status.progress,
            "seeding": status.is_seeding,
            "uploaded": status.all_time_upload,
            "downloaded": status.all_time_download,
            "peers": status.num_peers,
            "first_upload_ms": first_upload_ms,
            "incoming": incoming,
            "refused": refused,
            "encrypted_peers": len(handshaken["encrypted"]),
            "plain_peers": len(handshaken["plain"]),
        }
        temporary = args.status + ".tmp"
        with open(temporary, "w") as out:
            json.dump(record, out)
        os.replace(temporary, args.status)
        session.wait_for_alert(100)
    session.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main())
