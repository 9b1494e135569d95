#!/usr/bin/env python3
"""A stand-in for the hosted web client: a small loopback HTTP server for tests.

Serves files from --root (the path "/app" serves app.html, "/" serves index.html; files are sent
as text/html unless their ending says otherwise), answers HEAD like GET without a body, and
writes one JSON line per request to --log (method, path, user agent). Prints the port it
listens on as its first line of output.
"""
import argparse
import json
import mimetypes
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, unquote
from standin_lifetime import end_with_parent

end_with_parent()

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--root", required=True)
parser.add_argument("--log", default=None)
options = parser.parse_args()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Like any real web server: without this, an answer on a kept-alive connection (written as
    # headers, then body) waits out the client's delayed acknowledgement, some 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def record(self):
        if not options.log:
            return
        entry = {"method": self.command, "path": self.path, "user_agent": self.headers.get("User-Agent", "")}
        with log_lock, open(options.log, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def resolve(self):
        path = unquote(urlsplit(self.path).path)
        if path in ("", "/"):
            path = "/index.html"
        elif path == "/app":
            path = "/app.html"
        full = os.path.normpath(os.path.join(options.root, path.lstrip("/")))
        if not full.startswith(os.path.abspath(options.root)) or not os.path.isfile(full):
            return None, None
        kind = mimetypes.guess_type(full)[0] or "text/html"
        if full.endswith(".html"):
            kind = "text/html; charset=utf-8"
        return full, kind

    def answer(self, with_body):
        self.record()
        full, kind = self.resolve()
        if full is None:
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
        else:
            with open(full, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            if os.path.basename(full).startswith("download"):
                self.send_header("Content-Disposition", 'attachment; filename="' + os.path.basename(full) + '"')
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        data = self.rfile.read(length) if length else b""
        if options.log:
            with log_lock, open(options.log, "a") as log:
                log.write(json.dumps({"method": "POST", "path": self.path, "body": data.decode("utf-8", "replace")}) + "\n")
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
