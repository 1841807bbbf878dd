"""Web servers for the tests of slides at URLs: Debian's lighttpd serving a folder on loopback (range
requests, ETags, keep-alive), a threaded counting and delaying proxy in front of it (requests,
ranges and body bytes per request, a fixed delay added to each), Python's http.server (no range
support: every GET answered 200 with the whole file, bytes sent counted), a server that accepts
and never answers, and a scripted server giving one hostile answer to every request."""
from __future__ import annotations

import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "dzi"))

import qrx  # noqa: E402
import qrx_slides  # noqa: E402  (tissue pictures and libjpeg-encoded tiles of the DeepZoom tests)

LIGHTTPD = "/usr/sbin/lighttpd"
COUNTS_PATH = "/__proxy_counts"
PRIVATE_UID = 0xFF000001


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port: int, process: subprocess.Popen | None = None) -> None:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def write_full_slide(path: str, width: int = 3000, height: int = 2300, tile: int = 256) -> None:
    """A slide with everything a reader hands out: two regions (the second at an odd origin), a
    scanner, the three attached pictures and a private entry."""
    picture = qrx_slides.tissue_picture(width, height, 7)
    x2, y2 = width * 7 // 10, height * 74 // 100
    regions = [(0, 0, width * 68 // 100, height * 7 // 10), (x2, y2, width - x2, height - y2)]
    with qrx.Writer(path, tile_size=tile, image_size=(width, height), magnification=40.0, mpp=0.25,
                    ratio=2.0) as writer:
        writer.set_scanner("Maker Inc.", "Model Q", "SN-42", "1.2.3")
        for region in regions:
            writer.add_region(*region)
        writer.set_label(picture[:300, :600])
        writer.set_preview(picture[::8, ::8])
        writer.set_thumbnail(picture[::16, ::16])
        writer.write_private(PRIVATE_UID, bytes(range(256)) * 3)
        for x, y, rw, rh in regions:
            for ty in range(y, y + rh, tile):
                for tx in range(x, x + rw, tile):
                    tw, th = min(tile, x + rw - tx), min(tile, y + rh - ty)
                    writer.write_tile(tx, ty, qrx_slides.jpeg_bytes(np.ascontiguousarray(picture[ty:ty + th,
                                                                                                 tx:tx + tw])))


class Lighttpd:
    """`lighttpd -D` serving `root` on a free loopback port, with an access log of status and body
    bytes per request."""

    def __init__(self, root: str, work: str):
        # The free port may be taken by another test's server before lighttpd binds it: tried again.
        for attempt in range(5):
            try:
                self._start(root, work)
                return
            except RuntimeError:
                if attempt == 4:
                    raise

    def _start(self, root: str, work: str) -> None:
        self.port = free_port()
        self.log = os.path.join(work, "access.log")
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'''server.modules = ("mod_accesslog")
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{os.path.join(work, 'error.log')}"
server.stat-cache-engine = "disable"
mimetype.assign = ("" => "application/octet-stream")
static-file.etags = "enable"
server.max-keep-alive-requests = 10000
accesslog.filename = "{self.log}"
accesslog.format = "%r|%>s|%b"
''')
        self.process = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        try:
            wait_listening(self.port, self.process)
            time.sleep(0.05)  # lighttpd failing to bind exits at once: what answered was not it
            if self.process.poll() is not None:
                raise RuntimeError(f"lighttpd exited with {self.process.returncode}")
        except RuntimeError:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait(10)
            raise
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)


class Listener(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops the connections of a burst of parallel reads, which the
    # client retries only after a second: the timings would measure the backlog.
    request_queue_size = 128
    daemon_threads = True


class CountingProxy:
    """Forwards GETs to `upstream_port` over kept-alive connections, after `delay` seconds; counts
    requests, their Range headers, answers and body bytes."""

    def __init__(self, upstream_port: int, delay: float = 0.0):
        self.delay = delay
        self.lock = threading.Lock()
        self.requests: list = []  # (path, range header, status, body bytes)
        proxy = self
        local = threading.local()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Headers and body leave in separate writes: without this, Nagle's rule holds the
                # body until the client's delayed acknowledgement (40 ms a response).
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def do_GET(self):
                if self.path == COUNTS_PATH:  # the counts, for a proxy in its own process
                    body = json.dumps(proxy.take()).encode()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if proxy.delay:
                    time.sleep(proxy.delay)
                connection = getattr(local, "connection", None)
                if connection is None:
                    connection = local.connection = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() in ("range", "if-match")}
                try:
                    connection.request("GET", self.path, headers=headers)
                    reply = connection.getresponse()
                    body = reply.read()
                except (http.client.HTTPException, OSError):
                    local.connection = None
                    self.send_error(502)
                    return
                # Counted before the answer leaves: once the client holds the body, a take() of the
                # test sees the request (counted after it, the count raced the client).
                with proxy.lock:
                    proxy.requests.append((self.path, self.headers.get("Range"), reply.status, len(body)))
                self.send_response(reply.status)
                for name, value in reply.getheaders():
                    if name.lower() in ("content-range", "etag", "content-type", "last-modified", "accept-ranges"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = Listener(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take(self) -> list:
        """The requests since the last call."""
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class ProxyProcess:
    """A CountingProxy in a process of its own (its threads then never wait for this process's
    interpreter lock), for timing."""

    def __init__(self, upstream_port: int, delay: float = 0.0):
        self.process = subprocess.Popen([sys.executable, __file__, "proxy", str(upstream_port), str(delay)],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def take(self) -> list:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", COUNTS_PATH)
            return [tuple(r) for r in json.loads(connection.getresponse().read())]
        finally:
            connection.close()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)


class WholeFileServer:
    """Python's http.server on `root`: ignores Range and answers 200 with the whole file; counts the
    body bytes it managed to send."""

    def __init__(self, root: str):
        self.sent = 0
        counter = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=root, **kwargs)

            def copyfile(self, source, outputfile):
                while True:
                    chunk = source.read(64 * 1024)
                    if not chunk:
                        return
                    outputfile.write(chunk)
                    counter.sent += len(chunk)

            def log_message(self, *args):
                pass

        self.server = Listener(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class ScriptedServer:
    """Accepts connections and answers every request with `answer(request_text)` (bytes), then
    closes; with `answer` None it reads the request and never answers."""

    def __init__(self, answer=None):
        self.answer = answer
        self.requests = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.held: list = []
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while not self.stopped:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(connection,), daemon=True).start()

    def _one(self, connection: socket.socket) -> None:
        request = b""
        try:
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                request += chunk
            self.requests += 1
            if self.answer is None:
                self.held.append(connection)  # stalls: never answered, closed at stop
                return
            connection.sendall(self.answer(request.decode("latin-1")))
            connection.shutdown(socket.SHUT_WR)
            time.sleep(0.2)
        except OSError:
            pass
        connection.close()

    def stop(self) -> None:
        self.stopped = True
        self.listener.close()
        for connection in self.held:
            connection.close()


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "proxy":
    running = CountingProxy(int(sys.argv[2]), float(sys.argv[3]))
    print(running.port, flush=True)
    threading.Event().wait()
