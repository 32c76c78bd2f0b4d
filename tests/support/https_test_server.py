#!/usr/bin/env python3
"""A small HTTPS server for the download tests, on 127.0.0.1 and a free port.

Usage: https_test_server.py --cert CERT --key KEY [--log FILE]
Prints "PORT <n>" once it listens. The first path segment picks the behaviour and
the last one names the file, e.g. /plain/main.cvd or /gzip/daily.cvd:

  plain        200, the signature body
  gzip         200, application/gzip, the body gzip-compressed
  xgzip        200, application/x-gzip, the body gzip-compressed
  gzipfake     200, application/gzip, the body not compressed
  truncated    200, application/gzip, the compressed body cut short
  redirect     302 to /plain/<file> on this server
  redirecthttp 302 to http:// on this server (a downgrade the client must refuse)
  404          404 Not Found
  html         200, text/html, an error page
  stall        200, sends a few bytes of the body and then nothing
  partial      /partial/main.cvd as plain, every other file 404
Each request is logged as "<path>\t<User-Agent>" to the log file.
"""
import argparse
import gzip
import http.server
import socketserver
import ssl
import sys
import threading
import time


def signature_body(name):
    return b"ClamAV-VDB:test " + name.encode() + b" " + b"x" * 2000 + b"\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, content_type, body, extra=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = [p for p in self.path.split("/") if p]
        mode = parts[0] if parts else ""
        name = parts[-1] if parts else ""
        log = self.server.log_path
        if log:
            with self.server.log_lock, open(log, "a") as f:
                f.write(f"{self.path}\t{self.headers.get('User-Agent', '')}\n")
        body = signature_body(name)
        port = self.server.server_address[1]
        if mode == "plain":
            self._send(200, "application/octet-stream", body)
        elif mode == "gzip":
            self._send(200, "application/gzip", gzip.compress(body))
        elif mode == "xgzip":
            self._send(200, "application/x-gzip", gzip.compress(body))
        elif mode == "gzipfake":
            self._send(200, "application/gzip", body)
        elif mode == "truncated":
            packed = gzip.compress(body + bytes(range(256)) * 64)
            self._send(200, "application/gzip", packed[: len(packed) // 2])
        elif mode == "redirect":
            self._send(302, "text/plain", b"moved", {"Location": f"/plain/{name}"})
        elif mode == "redirecthttp":
            self._send(302, "text/plain", b"moved", {"Location": f"http://127.0.0.1:{port}/plain/{name}"})
        elif mode == "html":
            self._send(200, "text/html", b"<html><body>Service unavailable</body></html>")
        elif mode == "stall":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(body[:20])
            self.wfile.flush()
            time.sleep(120)
        elif mode == "partial" and name == "main.cvd":
            self._send(200, "application/octet-stream", body)
        else:
            self.send_error(404, "Not Found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # refuses the certificate cannot hold up the others.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(args.cert, args.key)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
