#!/usr/bin/env python3
"""Stand-in for the release feed and its file host, on 127.0.0.1 (plain http, or https with
--cert/--key). Prints its port on the first line of standard output.

What it serves is read from --root at each request, so a test changes it between calls:
  feed.json                 {"status": 200, "body": "<text>"} answers /api/desktop/latest
  files/<name>              served at /files/<name>
  files/<name>.serve        how /files/<name> is sent when present: "truncate" announces the full
                            length and sends half; "chunked" sends it in chunks; "chunked-cut"
                            sends the first half in chunks and closes at a chunk boundary,
                            without the last, empty chunk
  /redirect?to=<url>        answers 302 to <url>
  site/<name>               any other path ("/app" is site/app.html), as a web client's page
A POST is answered 204. Every request is logged to requests.log as one JSON line:
{"method", "path", "headers"} and, for a POST, "body".
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse
from standin_lifetime import end_with_parent

end_with_parent()

LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/octet-stream", length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def send_chunked(self, data, complete):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        for at in range(0, len(data), 4096):
            part = data[at : at + 4096]
            self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
        if complete:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True

    def record(self, body=None):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items())}
        if body is not None:
            entry["body"] = body
        with LOG_LOCK, open(os.path.join(self.server.root, "requests.log"), "a") as log:
            log.write(json.dumps(entry) + "\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.record(self.rfile.read(length).decode("utf-8", "replace") if length else "")
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        root = self.server.root
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/api/desktop/latest":
            try:
                with open(os.path.join(root, "feed.json")) as spec_file:
                    spec = json.load(spec_file)
            except OSError:
                spec = {"status": 204, "body": ""}
            status = spec.get("status", 200)
            if status == 204:
                self.send_response(204)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                return
            self.send_body(status, spec.get("body", "").encode(), "application/json")
            return
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        if url.path.startswith("/files/"):
            name = os.path.basename(url.path)
            path = os.path.join(root, "files", name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                serve = ""
                if os.path.exists(path + ".serve"):
                    with open(path + ".serve") as f:
                        serve = f.read().strip()
                if serve == "truncate":
                    self.send_body(200, data[: len(data) // 2], length=len(data))
                elif serve in ("chunked", "chunked-cut"):
                    self.send_chunked(data if serve == "chunked" else data[: len(data) // 2], serve == "chunked")
                else:
                    self.send_body(200, data)
                return
        page = os.path.join(root, "site", "app.html" if url.path == "/app" else os.path.basename(url.path))
        if os.path.isfile(page):
            with open(page, "rb") as f:
                self.send_body(200, f.read(), "text/html; charset=utf-8")
            return
        self.send_body(404, b"not found", "text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.root = args.root
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
