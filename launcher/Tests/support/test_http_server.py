#!/usr/bin/python3
"""Loopback HTTP(S) server for the launcher's tests.

Started by the TestServer fixture (test_server.h), which documents the control
interface: JSON lines on standard input, one JSON answer line each on standard
output. The first line printed is {"port": N}. The server ends when its
standard input closes, so it never outlives the test that started it.
"""

import argparse
import base64
import json
import os
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STOP = threading.Event()
LOCK = threading.Lock()
ROUTES = {}  # path -> list of route dicts, newest last
LOG = []  # one dict per request, in arrival order


def take(routes, method, prefix_only):
    """The newest of the routes that matches the method; spends one of its uses."""
    for route in reversed(routes):
        if route.get("method") not in (None, method) or (prefix_only and not route.get("prefix")):
            continue
        times = route.get("times")
        if times is not None:
            route["times"] = times - 1
            if route["times"] <= 0:
                routes.remove(route)
        return dict(route)
    return None


def route_for(method, path):
    """The route of the path itself, else of the longest prefix route above it."""
    with LOCK:
        found = take(ROUTES.get(path, []), method, False)
        if found is not None:
            return found
        above = [p for p in ROUTES if path.startswith(p.rstrip("/") + "/")]
        for prefix in sorted(above, key=len, reverse=True):
            found = take(ROUTES[prefix], method, True)
            if found is not None:
                return found
    return None


def body_of(route):
    if "file" in route:
        return None, os.path.getsize(route["file"])
    if "body_base64" in route:
        data = base64.b64decode(route["body_base64"])
    else:
        data = route.get("body", "").encode("utf-8")
    return data, len(data)


def parse_range(value, length):
    """Start and end (inclusive) of a "bytes=N-" or "bytes=N-M" request, or None."""
    if not value or not value.startswith("bytes="):
        return None
    first = value[6:].split(",")[0].strip()
    start_text, _, end_text = first.partition("-")
    if not start_text.isdigit():
        return None
    start = int(start_text)
    end = int(end_text) if end_text.isdigit() else length - 1
    return start, min(end, length - 1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestroTestServer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    # The request: logged as soon as it is read, so a test sees requests the
    # server never answers.
    def serve(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self.read_chunked()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
        # The path as sent: the handler itself folds a leading "//" into "/".
        sent = self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path
        path, _, query = sent.partition("?")
        entry = {
            "method": self.command,
            "path": sent,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            LOG.append(entry)
        self.entry = entry
        route = route_for(self.command, path)
        if route is None:
            return self.answer(404, b"not found\n")
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        while route.get("until") and not os.path.exists(route["until"]) and not STOP.is_set():
            time.sleep(0.05)
        kind = route.get("kind", "static")
        KINDS[kind](self, route, query, body)

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def answer(self, status, data, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    # A fixed answer: a body (text, base64 or file), a status, extra headers,
    # Range handling and a fault.
    def static(self, route, query, body):
        fault = route.get("fault", "none")
        if fault == "close":
            self.close_connection = True
            return self.drop(reset=False)
        if fault == "silent":
            return self.hang()
        data, length = body_of(route)
        status = int(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        start, end = 0, length - 1
        asked = parse_range(self.headers.get("Range"), length)
        mode = route.get("range", "honour")
        if status == 200 and asked is not None and mode != "ignore":
            if mode == "refuse" or asked[0] >= length:
                return self.answer(416, b"", {"Content-Range": "bytes */%d" % length})
            start, end = asked
            status = 206
            unit = "Bytes" if mode == "capital" else "bytes"
            if mode == "wrong-start":
                start = 0 if asked[0] > 0 else 1
            if mode != "no-header":
                headers["Content-Range"] = "%s %d-%d/%d" % (unit, start, end, length)
        count = max(end - start + 1, 0)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(count))
        if fault != "none":
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if self.command == "HEAD":
            return
        after = int(route.get("after", count)) if fault in ("cut", "reset", "stall") else count
        self.send_body(route, data, start, min(after, count), float(route.get("interval", 0)) if fault == "trickle" else 0)
        if fault == "cut":
            self.drop(reset=False)
        elif fault == "reset":
            self.drop(reset=True)
        elif fault == "stall":
            self.hang()

    def send_body(self, route, data, start, count, interval):
        sock = self.connection
        if interval > 0:
            piece = data[start:start + count] if data is not None else read_file(route["file"], start, count)
            # The longest wait between two bytes sent, longer than the interval
            # when this server was kept from running: a test can tell its trickle kept coming.
            try:
                for i in range(len(piece)):
                    if STOP.is_set():
                        return
                    with LOCK:
                        note_gap(self.entry)
                        self.entry["lastSent"] = time.monotonic()
                    sock.sendall(piece[i:i + 1])
                    time.sleep(interval)
            finally:
                with LOCK:
                    self.entry.pop("lastSent", None)
            return
        if data is not None:
            sock.sendall(data[start:start + count])
            return
        with open(route["file"], "rb") as source:
            if isinstance(sock, ssl.SSLSocket):
                source.seek(start)
                left = count
                while left > 0:
                    chunk = source.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    sock.sendall(chunk)
                    left -= len(chunk)
            else:
                sock.sendfile(source, start, count)

    # Ends the connection now: a FIN, or with reset a RST (linger 0).
    def drop(self, reset):
        self.close_connection = True
        try:
            if reset:
                time.sleep(0.2)  # let the client read what was sent: a reset drops what it still holds
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # Never answers: waits until the client goes away or the server stops.
    def hang(self):
        self.close_connection = True
        raw = self.connection
        while not STOP.is_set():
            try:
                raw.settimeout(0.2)
                if raw.recv(1) == b"":
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                return

    # A redirect to "location" with "status" (302 by default).
    def redirect(self, route, query, body):
        headers = dict(route.get("headers", {}))
        headers["Location"] = route["location"]
        self.answer(int(route.get("status", 302)), b"", headers)

    # The backend's bootstrap call: POST only, answering the route's "answer"
    # as JSON, or its "raw" text as it is, with "status" (200 by default).
    def bootstrap(self, route, query, body):
        if self.command != "POST":
            return self.answer(405, b"POST only\n", {"Allow": "POST"})
        data = route["raw"].encode("utf-8") if "raw" in route else json.dumps(route.get("answer", {})).encode("utf-8")
        self.answer(int(route.get("status", 200)), data, {"Content-Type": "application/json"})

    # A body that never ends: "status" (200 by default), "length" a
    # Content-Length to announce (none by default), "chunked" true for chunked
    # encoding, "piece" bytes at a time (65536) every "interval" seconds (0).
    # Range is not looked at. It ends when the client goes away.
    def endless(self, route, query, body):
        self.close_connection = True
        self.send_response(int(route.get("status", 200)))
        if "length" in route:
            self.send_header("Content-Length", str(int(route["length"])))
        chunked = bool(route.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if self.command == "HEAD":
            return
        piece = b"\0" * int(route.get("piece", 65536))
        if chunked:
            piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
        interval = float(route.get("interval", 0))
        try:
            while not STOP.is_set():
                self.connection.sendall(piece)
                if interval > 0:
                    time.sleep(interval)
        except OSError:
            pass

    # Git's smart HTTP through this machine's `git http-backend`, serving the
    # repositories under "root" at the paths below the route's (give it
    # "prefix": true). With "token", a request without the header
    # "Authorization: Bearer <token>" gets 401.
    def git(self, route, query, body):
        if "token" in route:
            given = (self.headers.get("Authorization") or "").strip()
            if given != ("Bearer " + route["token"]).strip():
                return self.answer(401, b"who are you?\n", {"WWW-Authenticate": 'Bearer realm="kestro"'})
        path = self.requestline.split(" ")[1].partition("?")[0]
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": route["root"],
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_PROJECT_ROOT": route["root"],
            "GIT_HTTP_EXPORT_ALL": "1",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path[len(route["path"].rstrip("/")):],
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type") or "",
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "127.0.0.1",
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        done = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        out = done.stdout
        ends = [(i, len(mark)) for mark in (b"\r\n\r\n", b"\n\n") for i in [out.find(mark)] if i >= 0]
        if not ends:
            return self.answer(500, done.stderr or b"git http-backend failed\n")
        split, mark = min(ends)
        head, data = out[:split], out[split + mark:]
        status, headers = 200, {}
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers[name.strip()] = value.strip()
        self.answer(status, data, headers)

    # The setup-counts endpoint: POST only. It answers "status" (200 by
    # default) with extra "headers", and, unless "raw" gives the body as it
    # is, a JSON body that sorts the request's event ids in order: the first
    # "stored" of them as stored (all when no count is given), the next
    # "rejected" as rejected, the next "deferred" as deferred.
    def counts(self, route, query, body):
        if self.command != "POST":
            return self.answer(405, b"POST only\n", {"Allow": "POST"})
        headers = dict(route.get("headers", {}))
        if "raw" in route:
            return self.answer(int(route.get("status", 200)), route["raw"].encode("utf-8"), headers)
        try:
            ids = [event.get("eventId") for event in json.loads(body.decode("utf-8")).get("events", [])]
        except (ValueError, AttributeError):
            ids = []
        answer = {}
        at = 0
        for name in ("stored", "rejected", "deferred"):
            count = route.get(name, len(ids) if name == "stored" and not any(
                k in route for k in ("stored", "rejected", "deferred")) else 0)
            answer[name] = ids[at:at + count]
            at += count
        headers["Content-Type"] = "application/json"
        self.answer(int(route.get("status", 200)), json.dumps(answer).encode("utf-8"), headers)


KINDS = {
    "static": Handler.static,
    "redirect": Handler.redirect,
    "bootstrap": Handler.bootstrap,
    "git": Handler.git,
    "endless": Handler.endless,
    "counts": Handler.counts,
}


def read_file(path, start, count):
    with open(path, "rb") as source:
        source.seek(start)
        return source.read(count)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    tls = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow or
        # silent client never holds up the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            Handler(request, client_address, self)
        except (ConnectionError, ssl.SSLError, BrokenPipeError, socket.timeout):
            pass

    def handle_error(self, request, client_address):
        pass


def control(server):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            answer = run(command)
        except Exception as error:  # the test sees it as a failed command
            answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
        if answer.get("stopping"):
            break
    STOP.set()
    server.shutdown()


# A trickle's longest wait between two bytes so far, the one going on included.
def note_gap(entry):
    if "lastSent" in entry:
        entry["longestGap"] = max(entry.get("longestGap", 0.0), time.monotonic() - entry["lastSent"])


def run(command):
    op = command.get("op")
    with LOCK:
        if op == "route":
            route = dict(command["route"])
            kind = route.get("kind", "static")
            if kind not in KINDS:
                return {"ok": False, "error": "unknown route kind " + kind}
            ROUTES.setdefault(route["path"], []).append(route)
        elif op == "unroute":
            ROUTES.pop(command["path"], None)
        elif op == "reset":
            ROUTES.clear()
            LOG.clear()
        elif op == "log":
            for entry in LOG:
                note_gap(entry)
            return {"ok": True, "log": [{k: v for k, v in entry.items() if k != "lastSent"} for entry in LOG]}
        elif op == "clear":
            LOG.clear()
        elif op == "stop":
            return {"ok": True, "stopping": True}
        else:
            return {"ok": False, "error": "unknown op %r" % op}
    return {"ok": True}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    threading.Thread(target=control, args=(server,), daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    STOP.set()
    server.server_close()


if __name__ == "__main__":
    main()
