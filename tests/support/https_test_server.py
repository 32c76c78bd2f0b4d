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
  v<N>         200, the database with version N (e.g. /v100/daily.cvd)
  badmd5       200, a database whose header MD5 does not match its body
  cut          200 without Content-Length: part of the body, then the connection
               is dropped without a TLS close
  big          200 with a Content-Length of 64 MiB, then a trickle
  bignolen     200 without Content-Length, zeros until the client goes (64 MiB at most)
  bomb         200, application/gzip: 64 MiB of zeros compressed
  redirectbad  /redirectbad/<port>/<file>: 302 to https://127.0.0.1:<port>/plain/<file>
  loop         302 to itself
  slow         200 with a Content-Length of 300 MiB, 64 KiB every 50 ms
  huge         /huge/<MiB>/<file>: a valid database of that size, sent at full speed
  endless404   404 without Content-Length, an error page that never ends
  trickle      200 with a Content-Length of 100,000, then one byte a second
  mixed        main.cvd as plain, daily.cvd with a wrong MD5, every other file 404
Bodies are databases in the engine's container format: a 512-byte header
"ClamAV-VDB:time:version:signatures:level:md5:signature:builder:stamp" (the
signature is made up, so only a stand-in verifier accepts it) and a tar.gz body.
Each request is logged as "<path>\t<User-Agent>" to the log file.
"""
import argparse
import gzip
import hashlib
import io
import socket
import tarfile
import http.server
import socketserver
import ssl
import sys
import threading
import time


DEFAULT_VERSION = 27001


def cvd_header(version, md5):
    text = (f"ClamAV-VDB:10 May 2024 12-00 +0000:{version}:1:90:{md5}:"
            + "A" * 86 + ":tolvane-test:1715342400").encode()
    return text + b" " * (512 - len(text))


def cvd_body(name):
    """A tar.gz holding one small signature file named after the database."""
    data = ("0" * 32 + ":68:Tolvane.Test." + name + "\n").encode() * 40
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tf:
        info = tarfile.TarInfo(name.split(".")[0] + ".hdb")
        info.size = len(data)
        info.mtime = 1715342400
        tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def signature_body(name, version=DEFAULT_VERSION, bad_md5=False):
    body = cvd_body(name)
    md5 = hashlib.md5(body).hexdigest()
    if bad_md5:
        md5 = "0" * 32
    return cvd_header(version, md5) + body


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
        elif mode.startswith("v") and mode[1:].isdigit():
            self._send(200, "application/octet-stream", signature_body(name, int(mode[1:])))
        elif mode == "badmd5":
            self._send(200, "application/octet-stream", signature_body(name, bad_md5=True))
        elif mode == "cut":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: 512 + (len(body) - 512) // 2])
            self.wfile.flush()
            # Gone without a TLS close_notify, as a broken server or a cut line leaves it.
            sock = socket.socket(fileno=self.connection.detach())
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
            self.close_connection = True
        elif mode == "big":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(64 << 20))
            self.end_headers()
            self._trickle(body, 64 << 20, 0.05)
        elif mode == "bignolen":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self._trickle(body, 64 << 20, 0)
            self.close_connection = True
        elif mode == "bomb":
            self._send(200, "application/gzip", gzip.compress(body + bytes(64 << 20), 9))
        elif mode == "redirectbad" and len(parts) >= 3:
            self._send(302, "text/plain", b"moved",
                       {"Location": f"https://127.0.0.1:{parts[1]}/plain/{name}"})
        elif mode == "loop":
            self._send(302, "text/plain", b"moved", {"Location": f"/loop/{name}"})
        elif mode == "slow":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(300 << 20))
            self.end_headers()
            self._trickle(body, 300 << 20, 0.05)
        elif mode == "endless404":
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Connection", "close")
            self.end_headers()
            self._trickle(b"<html>", 1 << 40, 0)
            self.close_connection = True
        elif mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for i in range(100000):
                    self.wfile.write(body[i:i + 1] or b"\0")
                    self.wfile.flush()
                    time.sleep(1)
            except (OSError, ssl.SSLError):
                pass
        elif mode == "mixed" and name == "main.cvd":
            self._send(200, "application/octet-stream", body)
        elif mode == "mixed" and name == "daily.cvd":
            self._send(200, "application/octet-stream", signature_body(name, bad_md5=True))
        elif mode == "huge" and len(parts) >= 3:
            self._send_huge(name, int(parts[1]) << 20)
        else:
            self.send_error(404, "Not Found")

    def _trickle(self, head, total, pause):
        """The body's head, then zeros in 64 KiB pieces until `total` or the client goes."""
        try:
            self.wfile.write(head)
            sent = len(head)
            piece = bytes(1 << 16)
            while sent < total:
                n = min(len(piece), total - sent)
                self.wfile.write(piece[:n])
                sent += n
                if pause:
                    self.wfile.flush()
                    time.sleep(pause)
        except (OSError, ssl.SSLError):
            pass

    def _send_huge(self, name, size):
        """A database whose body is `size` bytes of a repeated block, MD5 right."""
        block = hashlib.sha256(name.encode()).digest() * (1 << 15)  # 1 MiB
        md5 = hashlib.md5()
        left = size
        while left > 0:
            md5.update(block[: min(left, len(block))])
            left -= len(block)
        header = cvd_header(DEFAULT_VERSION, md5.hexdigest())
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(header) + size))
        self.end_headers()
        try:
            self.wfile.write(header)
            left = size
            while left > 0:
                self.wfile.write(block[: min(left, len(block))])
                left -= len(block)
        except (OSError, ssl.SSLError):
            pass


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
