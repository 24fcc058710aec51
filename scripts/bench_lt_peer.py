#!/usr/bin/python3
"""A libtorrent peer for scripts/bench_swarm.sh, on 127.0.0.1 only.

  bench_lt_peer.py seed  TORRENT DATA_DIR PORT [START_FILE]
      seeds until killed; prints "ready" once the torrent is seeding.
      The seeder runs with libtorrent's stock settings, as qBittorrent and
      Deluge users seed; QV_BENCH_TUNED_SEEDER=1 starts every connection at
      its full send pipeline instead (see seed_settings). With START_FILE,
      appends there one line per leecher it served, once that leecher's
      start window is over (see StartWindows).
  bench_lt_peer.py leech TORRENT SAVE_DIR PORT [PROGRESS_FILE]
      downloads, then prints "seconds cpu_seconds started" (wall time from
      adding the torrent to having every piece, this process's CPU time
      meanwhile, and the time of day it added the torrent) and exits; with
      PROGRESS_FILE, also writes there one line "seconds bytes_received" per
      look at the download (about every 50 ms; the payload received so far).
"""
import os
import resource
import sys
import time

import libtorrent as lt


def session(port):
    settings = {
        "listen_interfaces": "127.0.0.1:%d" % port,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # Every peer of the bench comes from 127.0.0.1.
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
        "announce_to_all_trackers": True,
        # TCP only, as the program and aria2 speak: between two libtorrent
        # peers uTP would be chosen, and on loopback it runs at a few MB/s.
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
    }
    return lt.session(settings)


def seed_settings(ses):
    # libtorrent sizes a connection's send pipeline from what it uploaded in
    # the last second, and until the session's first one-second tick after a
    # leecher starts it reads one 16 KiB block at a time (about 80 MB/s
    # here). That tick falls anywhere from 0 to 1 s into a download, so each
    # leecher loses up to a second at that rate by chance. That is what users
    # meet, so it is the default; with the low mark at the full mark
    # (QV_BENCH_TUNED_SEEDER=1) every leecher meets the full pipeline from
    # its first request, which takes that chance out of a comparison.
    if os.environ.get("QV_BENCH_TUNED_SEEDER") != "1":
        return
    full = ses.get_settings()["send_buffer_watermark"]
    ses.apply_settings({"send_buffer_low_watermark": full})


class StartWindows:
    """The seeder's own account of each leecher's start window.

    A stock seeder sizes a connection's send pipeline from the upload rate it
    measured for it, and that rate reads 0 until the seeder's first
    one-second tick after the connection's first payload: until then one
    block is in flight. So a leecher's window runs from the first payload
    byte the seeder sent it to the first look that finds its upload rate
    measured; a tuned seeder has none. Looked at every 10 ms, the same way
    for every leecher. One line per leecher:
    "address first_byte window_end bytes_in_window" (times of day in
    seconds, bytes of payload sent by the window's end)."""

    look_seconds = 0.01

    def __init__(self, path, tuned):
        self.out = open(path, "a") if path else None
        self.tuned = tuned
        self.open = {}  # address -> [first_byte, last_seen, bytes_sent]
        self.done = set()  # addresses whose window is written

    def look(self, handle):
        if self.out is None:
            time.sleep(1)
            return
        now = time.time()
        seen = set()
        for peer in handle.get_peer_info():
            address = "%s:%d" % (peer.ip[0], peer.ip[1])
            if peer.total_upload <= 0:
                continue
            seen.add(address)
            window = self.open.get(address)
            if window is None:
                if address in self.done:
                    continue
                window = self.open[address] = [now, now, peer.total_upload]
                if self.tuned:
                    self.close(address, now, 0)
                    continue
            window[1], window[2] = now, peer.total_upload
            if peer.up_speed > 0:
                self.close(address, now, peer.total_upload)
        # A leecher gone within its window: the window is what it saw.
        for address in [a for a in self.open if a not in seen]:
            self.close(address, self.open[address][1], self.open[address][2])
        time.sleep(self.look_seconds)

    def close(self, address, end, sent):
        first_byte = self.open.pop(address)[0]
        self.done.add(address)
        self.out.write("%s %.4f %.4f %d\n" % (address, first_byte, end, sent))
        self.out.flush()


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    mode, torrent, folder, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    extra_path = sys.argv[5] if len(sys.argv) > 5 else None
    progress_path = extra_path if mode == "leech" else None
    ses = session(port)
    if mode == "seed":
        seed_settings(ses)
    info = lt.torrent_info(torrent)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = folder
    # The seeder checks its data when it is added (no seed mode): in seed mode
    # libtorrent hashes each piece the first time a peer asks for it, which
    # would slow the first leecher of the run and no other.
    started = time.monotonic()
    started_at = time.time()
    cpu_started = cpu_seconds()
    handle = ses.add_torrent(params)
    if mode == "seed":
        while not handle.status().is_seeding:
            time.sleep(0.05)
        print("ready", flush=True)
        windows = StartWindows(extra_path, os.environ.get("QV_BENCH_TUNED_SEEDER") == "1")
        while True:
            windows.look(handle)
    # Waits on the session's alerts: polling the torrent's status often
    # would hold up the session's own thread.
    progress = []
    while True:
        if ses.wait_for_alert(50 if progress_path else 100) is not None:
            for alert in ses.pop_alerts():
                if isinstance(alert, lt.torrent_error_alert):
                    print("error %s" % alert.message(), flush=True)
                    return 1
        status = handle.status(0)
        if progress_path:
            progress.append((time.monotonic() - started, status.total_payload_download))
        if status.is_seeding:
            break
    print("%.3f %.3f %.4f" % (time.monotonic() - started, cpu_seconds() - cpu_started, started_at), flush=True)
    if progress_path:
        with open(progress_path, "w") as out:
            out.writelines("%.4f %d\n" % sample for sample in progress)
    return 0


if __name__ == "__main__":
    sys.exit(main())
