#!/usr/bin/python3
"""Peers that flood a BitTorrent client with peer-exchange messages, for the
end-to-end tests. Each of --peers connections handshakes on the torrent
(plain, offering the extension protocol), waits for the client's extended
handshake to learn its ut_pex id, then sends ut_pex messages listing
--addresses addresses on the client's own listening port, at
--rate bytes a second per connection, without end. A connection the client
closes is opened again under a new peer id (as a flooder that changes its
id would). The counters go to the status file, rewritten every 100 ms:
messages sent, connections opened, connections the client closed.
"""
import argparse
import json
import os
import random
import re
import socket
import struct
import threading
import time


def bencode_bytes(b):
    return str(len(b)).encode() + b":" + b


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.messages = 0
        self.connections = 0
        self.closed_by_client = 0

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)

    def record(self):
        with self.lock:
            return {"messages": self.messages, "connections": self.connections,
                    "closed_by_client": self.closed_by_client}


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def pex_body(port, count, serial):
    added = b""
    for i in range(count):
        host = 0x0A000000 | ((serial * count + i) & 0xFFFFFF)
        added += struct.pack(">IH", host, port)
    return b"d5:added" + bencode_bytes(added) + b"7:added.f" + bencode_bytes(b"\0" * count) + b"e"


def flood(args, info_hash, counters, index):
    serial = index * 1000000
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        except OSError:
            time.sleep(0.2)
            continue
        counters.add(connections=1)
        try:
            peer_id = b"-FL0001-" + bytes(random.getrandbits(8) for _ in range(12))
            reserved = b"\0\0\0\0\0\x10\0\0"
            sock.sendall(b"\x13BitTorrent protocol" + reserved + info_hash + peer_id)
            read_exact(sock, 68)
            handshake = b"d1:md6:ut_pexi1ee1:pi6881ee"
            sock.sendall(struct.pack(">IBB", len(handshake) + 2, 20, 0) + handshake)
            their_id = None
            while their_id is None:
                length = struct.unpack(">I", read_exact(sock, 4))[0]
                payload = read_exact(sock, length) if length else b""
                if length >= 2 and payload[0] == 20 and payload[1] == 0:
                    m = re.search(rb"6:ut_pexi(\d+)e", payload)
                    if not m:
                        return  # the client exchanges no peers on this torrent
                    their_id = int(m.group(1))
            sock.setblocking(False)
            interval = 0
            while True:
                body = pex_body(args.port, args.addresses, serial)
                serial += 1
                message = struct.pack(">IBB", len(body) + 2, 20, their_id) + body
                sock.setblocking(True)
                sock.settimeout(10)
                sock.sendall(message)
                counters.add(messages=1)
                # Whatever the client sends is read and dropped; an end of
                # the stream is its close.
                sock.setblocking(False)
                try:
                    while True:
                        data = sock.recv(65536)
                        if not data:
                            raise ConnectionError("closed")
                except BlockingIOError:
                    pass
                interval = len(message) / float(args.rate)
                time.sleep(interval)
        except (ConnectionError, OSError):
            counters.add(closed_by_client=1)
        finally:
            sock.close()
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True, help="the client's listening port")
    parser.add_argument("--info-hash", required=True, help="hex")
    parser.add_argument("--peers", type=int, default=5)
    parser.add_argument("--addresses", type=int, default=200)
    parser.add_argument("--rate", type=int, default=300000, help="bytes a second per connection")
    parser.add_argument("--status", required=True)
    args = parser.parse_args()
    info_hash = bytes.fromhex(args.info_hash)
    counters = Counters()
    for i in range(args.peers):
        threading.Thread(target=flood, args=(args, info_hash, counters, i), daemon=True).start()
    while True:
        record = counters.record()
        with open(args.status + ".tmp", "w") as f:
            json.dump(record, f)
        os.replace(args.status + ".tmp", args.status)
        time.sleep(0.1)


if __name__ == "__main__":
    main()
