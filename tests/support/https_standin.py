#!/usr/bin/env python3
"""A stand-in web host that serves files over HTTPS on 127.0.0.1, for tests of downloads that
must be verified (an installer script, say).

Serves the files under --root over HTTPS with --cert and --key, and the same files over plain
HTTP on a second port. Prints "<https port> <http port>" as its first line of output. Paths that
begin with one of these words are served specially, the rest of the path naming the file:

  /truncated/<file>       announces the whole length, sends half of the file, then closes
  /redirect-http/<file>   redirects (302) to the file on the plain HTTP port
  /redirect-https/<file>  redirects (302) to the file on the HTTPS port

Files ending in ".html" are sent as text/html (a web client's page), all others as text/plain.
A file that does not exist answers 404. Each request is written to --log as one JSON line
(scheme, path).
"""
import argparse
import json
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit
from standin_lifetime import end_with_parent

end_with_parent()

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--log", default=None)
options = parser.parse_args()
options.root = os.path.abspath(options.root)
log_lock = threading.Lock()
ports = {}


def make_handler(scheme):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def record(self):
            if options.log:
                with log_lock, open(options.log, "a") as log:
                    log.write(json.dumps({"scheme": scheme, "path": self.path}) + "\n")

        def plain(self, status, text, extra=()):
            body = text.encode()
            self.send_response(status)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.record()
            path = unquote(urlsplit(self.path).path).lstrip("/")
            mode, _, rest = path.partition("/")
            if mode in ("redirect-http", "redirect-https"):
                target = "http" if mode == "redirect-http" else "https"
                location = "%s://127.0.0.1:%d/%s" % (target, ports[target], rest)
                self.plain(302, "moved\n", [("Location", location)])
                return
            if mode != "truncated":
                rest = path
            full = os.path.normpath(os.path.join(options.root, rest))
            if not full.startswith(options.root + os.sep) or not os.path.isfile(full):
                self.plain(404, "not found\n")
                return
            with open(full, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if full.endswith(".html") else "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "truncated":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)

    return Handler


secure = ThreadingHTTPServer(("127.0.0.1", 0), make_handler("https"))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(options.cert, options.key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
plain = ThreadingHTTPServer(("127.0.0.1", 0), make_handler("http"))
ports["https"] = secure.server_address[1]
ports["http"] = plain.server_address[1]
threading.Thread(target=plain.serve_forever, daemon=True).start()
print(ports["https"], ports["http"], flush=True)
try:
    secure.serve_forever()
except KeyboardInterrupt:
    pass
