#!/usr/bin/python3
"""A hostile BitTorrent peer for the end-to-end tests: it claims every piece
and answers each request with junk. It dials the program again and again,
hanging up after a given number of whole junk pieces per connection (or
never, answering every request, at a given rate or at once), and also
listens, so that a program which learnt its listening port (sent in
the extended handshake) can dial it. Its counters go to a status file as
JSON, rewritten after every change:
  accepted: our dials the program answered with its handshake;
  refused:  our dials it closed without one;
  dialled_in: connections the program opened to our listening port;
  junk_pieces, junk_blocks: whole pieces and blocks of junk sent.
Only the standard library; run by /usr/bin/python3.
"""
import argparse
import hashlib
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

PROTOCOL = b"\x13BitTorrent protocol"


def bdecode(data, at=0):
    c = data[at:at + 1]
    if c == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if c == b"l":
        at += 1
        out = []
        while data[at:at + 1] != b"e":
            v, at = bdecode(data, at)
            out.append(v)
        return out, at + 1
    if c == b"d":
        at += 1
        out = {}
        while data[at:at + 1] != b"e":
            k, at = bdecode(data, at)
            start = at
            v, at = bdecode(data, at)
            out[k] = v
            if k == b"info":
                out[b"__info_span__"] = (start, at)
        return out, at + 1
    colon = data.index(b":", at)
    n = int(data[at:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


def bencode_small(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, dict):
        return b"d" + b"".join(bencode_small(k) + bencode_small(value[k]) for k in sorted(value)) + b"e"
    raise TypeError(value)


class Torrent:
    def __init__(self, path):
        data = open(path, "rb").read()
        top, _ = bdecode(data)
        start, end = top[b"__info_span__"]
        self.info_hash = hashlib.sha1(data[start:end]).digest()
        info = top[b"info"]
        self.piece_length = info[b"piece length"]
        if b"length" in info:
            self.total = info[b"length"]
        else:
            self.total = sum(f[b"length"] for f in info[b"files"])
        self.pieces = (self.total + self.piece_length - 1) // self.piece_length

    def piece_size(self, index):
        return min(self.piece_length, self.total - index * self.piece_length)


class Status:
    def __init__(self, path):
        self.path = path
        self.counts = {"accepted": 0, "refused": 0, "dialled_in": 0, "junk_pieces": 0, "junk_blocks": 0}
        self.write()

    def add(self, key, n=1):
        self.counts[key] += n
        self.write()

    def write(self):
        temporary = self.path + ".tmp"
        with open(temporary, "w") as out:
            json.dump(self.counts, out)
        os.replace(temporary, self.path)


def read_exact(sock, n, deadline):
    out = b""
    while len(out) < n:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def hang_up(sock):
    """Closes after everything sent has reached the program. A plain close
    with requests still unread resets the connection, and the kernel drops
    whatever of the last junk had not left yet: a piece counted here would
    then have reached the program short of a block."""
    try:
        sock.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            if not sock.recv(65536):
                break
    except OSError:
        pass
    sock.close()


def serve_junk(sock, torrent, listen_port, status, pieces_per_connection, rate, stopping):
    """After the handshakes: claim every piece, unchoke, and answer requests
    with junk until pieces_per_connection whole pieces went out (0: never
    hang up, and answer every request), at most `rate` bytes a second (0:
    at once). Returns when the connection ends."""
    handshake_extension = bencode_small({b"m": {}, b"p": listen_port})
    bitfield = bytearray((torrent.pieces + 7) // 8)
    for i in range(torrent.pieces):
        bitfield[i // 8] |= 0x80 >> (i % 8)
    out = struct.pack(">IBB", 2 + len(handshake_extension), 20, 0) + handshake_extension
    out += struct.pack(">IB", 1 + len(bitfield), 5) + bytes(bitfield)
    out += struct.pack(">IB", 1, 1)
    sock.sendall(out)
    sent_per_piece = {}
    whole = 0
    started = time.monotonic()
    sent_bytes = 0
    # With a limit, each connection answers the blocks of one piece only:
    # the first piece all of whose blocks were asked of it, so every junk
    # piece is this sender's alone. The blocks of a piece another peer half
    # filled are passed over: junk there shares the piece with good data,
    # which convicts no one before the piece passes.
    current = None
    asked = {}  # index: {begin: length}, until a piece is chosen
    while not stopping:
        # A piece whose other blocks were asked of someone else ends the
        # connection once no more come.
        deadline = time.monotonic() + (3 if current is not None else 30)
        try:
            size = struct.unpack(">I", read_exact(sock, 4, deadline))[0]
            body = read_exact(sock, size, deadline) if size else b""
        except (OSError, ConnectionError):
            return
        if not body or body[0] != 6 or len(body) != 13:
            continue
        index, begin, length = struct.unpack(">III", body[1:])
        if length > 65536 or index >= torrent.pieces:
            return
        blocks = [(begin, length)]
        if pieces_per_connection:
            if current is None:
                asked.setdefault(index, {})[begin] = length
                if sum(asked[index].values()) < torrent.piece_size(index):
                    continue
                current = index
                blocks = sorted(asked.pop(index).items())
                asked.clear()
            elif index != current:
                continue
        for begin, length in blocks:
            if rate:
                ahead = sent_bytes / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            sent_bytes += length
            junk = os.urandom(length)
            try:
                sock.sendall(struct.pack(">IBII", 9 + length, 7, index, begin) + junk)
            except OSError:
                return
            status.add("junk_blocks")
            sent_per_piece[index] = sent_per_piece.get(index, 0) + length
            if sent_per_piece[index] >= torrent.piece_size(index):
                status.add("junk_pieces")
                whole += 1
                current = None
                if pieces_per_connection and whole >= pieces_per_connection:
                    return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--target", required=True, help="ip:port of the program")
    parser.add_argument("--bind", required=True, help="our address")
    parser.add_argument("--listen-port", type=int, required=True)
    parser.add_argument("--pieces-per-connection", type=int, default=1)
    parser.add_argument("--rate", type=int, default=0, help="bytes a second, 0 at once")
    parser.add_argument("--pause-ms", type=int, default=1000,
                        help="between a hang-up and the next dial: time for the program to check the piece")
    parser.add_argument("--peer-id", default="", help="the peer id to show (20 characters), else one of its own")
    parser.add_argument("--status", required=True)
    args = parser.parse_args()

    torrent = Torrent(args.torrent)
    status = Status(args.status)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    peer_id = args.peer_id.encode() if args.peer_id else b"-JK0001-" + os.urandom(6).hex().encode()
    if len(peer_id) != 20:
        parser.error("a peer id has 20 characters")
    handshake = PROTOCOL + b"\x00\x00\x00\x00\x00\x10\x00\x00" + torrent.info_hash + peer_id

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, args.listen_port))
    listener.listen(8)
    listener.setblocking(False)
    target_ip, target_port = args.target.rsplit(":", 1)

    while not stopping:
        # A dial of the program's own first.
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            conn = None
        if conn is not None:
            status.add("dialled_in")
            conn.setblocking(True)
            try:
                theirs = read_exact(conn, 68, time.monotonic() + 10)
                if theirs[28:48] == torrent.info_hash:
                    conn.sendall(handshake)
                    serve_junk(conn, torrent, args.listen_port, status, args.pieces_per_connection, args.rate,
                               stopping)
            except (OSError, ConnectionError):
                pass
            hang_up(conn)
            continue
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((args.bind, 0))
            sock.settimeout(5)
            sock.connect((target_ip, int(target_port)))
            sock.sendall(handshake)
            try:
                theirs = read_exact(sock, 68, time.monotonic() + 10)
            except (OSError, ConnectionError):
                theirs = b""
            if theirs[:20] != PROTOCOL or theirs[28:48] != torrent.info_hash:
                status.add("refused")
            else:
                status.add("accepted")
                serve_junk(sock, torrent, args.listen_port, status, args.pieces_per_connection, args.rate,
                           stopping)
        except OSError:
            pass
        finally:
            hang_up(sock)
        time.sleep(args.pause_ms / 1000.0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
