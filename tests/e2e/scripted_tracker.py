#!/usr/bin/python3
"""A scripted HTTP tracker for the end-to-end tests: every announce is
answered with the peers of a file (the compact form: 4 address bytes and 2
port bytes each), read again at each announce so that the test can change
them, each answer held back --hold-ms after its announce came; with
--leechers-only, none to a seeder's announces (left=0), so that a seeder
does not dial them. It listens on 127.0.0.1 at a port the
system gives out and writes that port to --port-file. Its announces counted
go to --status as JSON. Only the standard library; run by /usr/bin/python3.
"""
import argparse
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time
import urllib.parse


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peers-file", required=True, help="compact peers; absent: none")
    parser.add_argument("--hold-ms", type=int, default=0)
    parser.add_argument("--leechers-only", action="store_true")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--status", required=True)
    args = parser.parse_args()
    lock = threading.Lock()
    counts = {"announces": 0, "peers_named": 0}

    class Announce(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if args.hold_ms:
                time.sleep(args.hold_ms / 1000.0)
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                with open(args.peers_file, "rb") as f:
                    peers = f.read()
            except OSError:
                peers = b""
            if args.leechers_only and query.get("left", [""])[0] == "0":
                peers = b""
            body = b"d8:intervali1800e5:peers%d:%se" % (len(peers), peers)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            with lock:
                counts["announces"] += 1
                counts["peers_named"] += len(peers) // 6
                write_atomically(args.status, json.dumps(counts))

        def log_message(self, *_):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Announce)
    write_atomically(args.status, json.dumps(counts))
    write_atomically(args.port_file, str(server.server_address[1]))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
