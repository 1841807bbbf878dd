"""`qrx serve` against hostile clients and behind a proxy, on loopback and bounded in time: a Range
header of thousands of ranges, single and unsatisfiable ranges, slow clients that send a byte now
and then (slowloris), the per-client connection cap, Host forms, --public-url and --trust-proxy,
SIGTERM while slow clients are connected, and the listening message on every address. Stored
tiles are checked byte for byte against the library's own stored tiles (the qrx package)."""
from __future__ import annotations

import http.client
import json
import math
import re
import signal
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from serve_fixture import QRX, Reader, Server, qrx_slides, wait_until, write_label

RECIPE = qrx_slides.Recipe(1700, 1200, 128, 2.0, [(0, 0, 700, 520), (900, 300, 700, 830)])
TOP = math.ceil(math.log2(1700))  # the DeepZoom level of full resolution


@pytest.fixture(scope="module")
def slide(tmp_path_factory):
    """One slide with a label; its stored tiles of level 0 as the library reads them."""
    folder = tmp_path_factory.mktemp("hostile")
    label = qrx_slides.jpeg_bytes(np.full((200, 300, 3), (40, 90, 200), np.uint8))
    path = folder / "alpha.qrx"
    write_label(str(path), RECIPE, label)
    reader = Reader(str(path))
    try:
        tiles = {(t.x, t.y): reader.stored_tile(0, t.x, t.y) for t in reader.records(0)
                 if (t.width, t.height) == (128, 128) and t.x % 128 == 0 and t.y % 128 == 0}
    finally:
        reader.close()
    return {"path": str(path), "label": label, "tiles": tiles}


@pytest.fixture(scope="module")
def server(slide):
    s = Server(slide["path"])
    yield s
    assert s.stop() == 0


def rss_bytes(s: Server) -> int:
    with open(f"/proc/{s.process.pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+) kB", status.read())[1]) * 1024


def tile_path(x: int, y: int) -> str:
    return f"/slides/alpha_files/{TOP}/{x // 128}_{y // 128}.jpeg"


def slow_client(port: int) -> socket.socket:
    """A connection that has sent the start of a request and goes on sending a byte now and then."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(b"GET /slides/alpha.dzi HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    return sock


def closed_by_server(sock: socket.socket) -> bool:
    """True once the server has closed `sock` (a trickled byte fails, or the end of the stream)."""
    try:
        sock.sendall(b"X")
        sock.setblocking(False)
        try:
            return sock.recv(4096) == b""
        except BlockingIOError:
            return False
        finally:
            sock.setblocking(True)
    except OSError:
        return True


def test_stored_tiles_are_the_library_stored_streams(server, slide):
    assert len(slide["tiles"]) >= 20
    for (x, y), stored in slide["tiles"].items():
        reply = server.ask(tile_path(x, y))
        assert reply.status == 200 and reply.body == stored, (x, y)
        iiif = server.ask(f"/iiif/alpha/{x},{y},128,128/max/0/default.jpg")
        assert iiif.status == 200 and iiif.body == stored, (x, y)


def test_one_connection_carries_many_requests(server, slide):
    """Kept alive across answers made inline, on a worker (computed) and from the file; a server
    that closes after each answer makes every request pay a new connection."""
    (x, y), stored = next(iter(slide["tiles"].items()))
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        first = None
        for path in [tile_path(x, y), "/iiif/alpha/0,0,700,520/350,/0/default.jpg", "/slides/alpha.dzi",
                     "/slides/alpha/label.jpg", tile_path(x, y)] * 2:
            connection.request("GET", path)
            reply = connection.getresponse()
            body = reply.read()
            assert reply.status == 200 and reply.getheader("Connection") != "close", path
            local = connection.sock.getsockname()
            first = first or local
            assert local == first, path  # the same connection
        assert body == stored
    finally:
        connection.close()


def test_a_range_header_of_2650_ranges_gets_the_whole_picture_once(server, slide):
    (x, y), stored = next(iter(slide["tiles"].items()))
    many = "bytes=" + ",".join(["-1"] * 2650)  # 8 KB, as the finding sent
    before = rss_bytes(server)
    paths = [tile_path(x, y), "/slides/alpha/label.jpg", f"/iiif/alpha/{x},{y},128,128/max/0/default.jpg",
             "/iiif/alpha/0,0,700,520/350,/0/default.jpg"] * 4
    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda p: server.ask(p, headers={"Range": many}), paths))
    for path, reply in zip(paths, replies):
        assert reply.status == 200 and reply.header("Content-Range") is None, path
        assert len(reply.body) == int(reply.header("Content-Length")), path
    assert replies[0].body == stored and replies[1].body == slide["label"]
    # 2,650 distinct ranges (26 KB): past what the server reads of a request's headers (431), or
    # the whole picture; never a reply of many parts.
    distinct = "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(2650))
    reply = server.ask(tile_path(x, y), headers={"Range": distinct})
    assert reply.status == 431 or (reply.status == 200 and reply.body == stored)
    # Sixteen answers of a few kB each: the server's memory does not grow by the ranges' replies.
    assert rss_bytes(server) - before < 64 << 20
    assert server.alive()


@pytest.mark.parametrize("route", ["stored tile", "label", "iiif stored", "iiif computed"])
def test_one_byte_range_answers_206_without_the_whole_picture_tag(server, slide, route):
    (x, y), stored = next(iter(slide["tiles"].items()))
    path = {"stored tile": tile_path(x, y), "label": "/slides/alpha/label.jpg",
            "iiif stored": f"/iiif/alpha/{x},{y},128,128/max/0/default.jpg",
            "iiif computed": "/iiif/alpha/0,0,700,520/350,/0/default.jpg"}[route]
    whole = server.ask(path)
    assert whole.status == 200 and whole.header("ETag").startswith('"')
    if route == "stored tile" or route == "iiif stored":
        assert whole.body == stored
    if route == "label":
        assert whole.body == slide["label"]
    body, n, etag = whole.body, len(whole.body), whole.header("ETag")
    cases = [  # Range, status, the bytes of a 206
        ("bytes=0-99", 206, slice(0, 100)),
        ("bytes=100-", 206, slice(100, None)),
        ("bytes=-50", 206, slice(n - 50, None)),
        (f"bytes=10-{n + 1000}", 206, slice(10, None)),
        (f"bytes={n - 1}-{n - 1}", 206, slice(n - 1, None)),
        ("bytes=9-5", 200, None),  # malformed: ignored
        ("bytes=0-0,5-9", 200, None),  # several: the whole
        ("items=0-5", 200, None),
        (f"bytes={n}-", 416, None),
        ("bytes=-0", 416, None),
    ]
    for value, status, part in cases:
        reply = server.ask(path, headers={"Range": value})
        assert reply.status == status, (value, reply.status)
        if status == 206:
            first = part.start
            assert reply.body == body[part], value
            assert reply.header("Content-Range") == f"bytes {first}-{first + len(body[part]) - 1}/{n}", value
            assert reply.header("ETag") is None and "max-age" not in (reply.header("Cache-Control") or ""), value
        elif status == 200:
            assert reply.body == body and reply.header("ETag") == etag, value
        else:
            assert reply.header("Content-Range") == f"bytes */{n}" and reply.header("ETag") is None, value
    # If-Range: the whole unless it names the picture's tag.
    assert server.ask(path, headers={"Range": "bytes=0-9", "If-Range": '"other"'}).body == body
    same = server.ask(path, headers={"Range": "bytes=0-9", "If-Range": etag})
    assert same.status == 206 and same.body == body[:10]


def test_routes_that_are_no_byte_ranges_ignore_range(server):
    for path in ["/slides/alpha.dzi", "/iiif/alpha/info.json", "/slides.json", "/"]:
        whole = server.ask(path)
        reply = server.ask(path, headers={"Range": "bytes=0-9"})
        assert reply.status == 200 and reply.body == whole.body and reply.header("Content-Range") is None, path


def test_slow_clients_neither_hold_the_server_nor_stay(slide):
    """Forty connections trickling a header byte every half second, more than the workers and
    event threads: a normal client is answered within a second throughout, stored and computed
    alike, and every slow connection is closed by the request deadline (3 s) though it never
    stays idle long enough for the idle time-out (30 s)."""
    s = Server(slide["path"], "--threads", "2", "--request-timeout", "3")
    slow = []
    try:
        start = time.monotonic()
        slow = [slow_client(s.port) for _ in range(40)]
        (x, y), stored = next(iter(slide["tiles"].items()))
        worst = 0.0
        closed: set[int] = set()
        while time.monotonic() - start < 8 and len(closed) < len(slow):
            for i, sock in enumerate(slow):
                if i not in closed and closed_by_server(sock):
                    closed.add(i)
            for path in [tile_path(x, y), "/iiif/alpha/0,0,700,520/175,/0/default.jpg"]:
                asked = time.monotonic()
                reply = s.ask(path)
                worst = max(worst, time.monotonic() - asked)
                assert reply.status == 200
            time.sleep(0.5)
        elapsed = time.monotonic() - start
        assert worst < 1.0
        assert len(closed) == len(slow), f"{len(slow) - len(closed)} slow connections still open after {elapsed:.1f} s"
        assert elapsed < 6.5  # 3 s deadline, checked every 0.1 s, seen within a round of trickles
        assert s.ask(tile_path(x, y)).body == stored
    finally:
        for sock in slow:
            sock.close()
        assert s.stop() == 0


def test_connections_per_client_address_are_capped(slide):
    s = Server(slide["path"], "--max-per-client", "4")
    idle = []
    try:
        idle = [socket.create_connection(("127.0.0.1", s.port), timeout=5) for _ in range(4)]
        time.sleep(0.2)  # accepted by the server
        with pytest.raises((ConnectionError, OSError)):
            s.ask("/slides/alpha.dzi")  # the fifth: closed at once
        idle.pop().close()
        assert wait_until(lambda: _answers(s))
    finally:
        for sock in idle:
            sock.close()
        assert s.stop() == 0


def _answers(s: Server) -> bool:
    try:
        return s.ask("/slides/alpha.dzi").status == 200
    except OSError:
        return False


def test_host_forms_on_loopback(server):
    cases = [
        ("localhost%00evil", 403), ("127.0.0.1:1@evil.com", 403), ("user@localhost", 403), ("localhost:80x", 403),
        ("localhost:", 403), ("localhost:123456", 403), ("127.0.0.1:65536", 403), ("localhost evil", 403),
        ("localhost.evil.com", 403), ("127.0.0.2", 403), ("[::1", 403), ("", 403),
        ("[::1]:8080", 200), ("LOCALHOST:8080", 200), ("127.0.0.1", 200), ("localhost", 200),
    ]
    for host, status in cases:
        assert server.ask("/iiif/alpha/info.json", headers={"Host": host}).status == status, host
    # A NUL byte inside the value: libmicrohttpd ends the value there, so the check sees
    # "localhost"; what follows the NUL never reaches an answer (the IIIF id names the Host).
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"GET /iiif/alpha/info.json HTTP/1.1\r\nHost: localhost\x00evil\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    assert re.match(rb"HTTP/1\.1 (200|400|403) ", answer), answer[:80]
    assert b"evil" not in answer


def test_public_url_names_the_server_and_passes_the_host_check(slide):
    s = Server(slide["path"], "--public-url", "https://lab.example/qrx/")
    try:
        for host in ["127.0.0.1", "lab.example", "LAB.example:443"]:
            reply = s.ask("/iiif/alpha/info.json", headers={"Host": host})
            assert reply.status == 200, host
            assert json.loads(reply.body)["id"] == "https://lab.example/qrx/iiif/alpha", host
        assert s.ask("/iiif/alpha/info.json", headers={"Host": "other.example"}).status == 403
        redirect = s.ask("/iiif/alpha")
        assert redirect.status == 303
        assert redirect.header("Location") == "https://lab.example/qrx/iiif/alpha/info.json"
    finally:
        assert s.stop() == 0


def test_forwarded_headers_are_believed_from_trusted_proxies_only(slide):
    forwarded = [
        ({"X-Forwarded-Host": "slides.example", "X-Forwarded-Proto": "https"}, "https://slides.example"),
        ({"Forwarded": "for=192.0.2.9;host=fw.example;proto=https"}, "https://fw.example"),
        ({"Forwarded": 'for=192.0.2.9;host="fw.example:8443"', "X-Forwarded-Host": "no.example"},
         "http://fw.example:8443"),
        ({"X-Forwarded-Host": "evil@slides.example"}, None),  # malformed: the request's own Host
    ]
    trusted = Server(slide["path"], "--trust-proxy", "::1, 127.0.0.1")
    # 192.0.2.1 (a documentation address) is never a peer here: the headers are ignored.
    untrusted = Server(slide["path"], "--trust-proxy", "192.0.2.1")
    try:
        for headers, origin in forwarded:
            for s, believed in [(trusted, True), (untrusted, False)]:
                own = f"127.0.0.1:{s.port}"
                reply = s.ask("/iiif/alpha/info.json", headers={"Host": own, **headers})
                assert reply.status == 200, headers
                want = origin if believed and origin else f"http://{own}"
                assert json.loads(reply.body)["id"] == want + "/iiif/alpha", (headers, believed)
        # A proxy is the gate for the names it serves; anyone else must name this machine.
        assert trusted.ask("/slides/alpha.dzi", headers={"Host": "slides.example"}).status == 200
        assert untrusted.ask("/slides/alpha.dzi", headers={"Host": "slides.example"}).status == 403
    finally:
        assert trusted.stop() == 0
        assert untrusted.stop() == 0


def test_sigterm_with_slow_clients_connected_stops_within_two_seconds(slide):
    s = Server(slide["path"], "--threads", "2")
    slow = [slow_client(s.port) for _ in range(30)]
    kept = []
    try:
        for _ in range(5):  # kept-alive connections that have been answered once
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            sock.sendall(b"GET /slides/alpha.dzi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert sock.recv(65536).startswith(b"HTTP/1.1 200")
            kept.append(sock)
        time.sleep(0.3)
        start = time.monotonic()
        s.process.send_signal(signal.SIGTERM)
        code = s.process.wait(timeout=10)
        assert time.monotonic() - start < 2.0
        assert code == 0 and "stopped" in s.process.stdout.read()
        assert all(closed_by_server(sock) for sock in slow + kept)
    finally:
        for sock in slow + kept:
            sock.close()
        if s.process.poll() is None:
            s.process.kill()


def test_sigterm_with_answers_waiting_for_a_worker_stops_cleanly(slide):
    """Connections suspended while their answers wait for the one worker: the waiting ones are
    answered 503, the running one ends, and the server exits 0 within two seconds."""
    s = Server(slide["path"], "--threads", "1")
    socks = []
    try:
        for i in range(12):
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            sock.sendall(f"GET /iiif/alpha/{i},0,1600,1100/max/0/default.jpg HTTP/1.1\r\n"
                         "Host: 127.0.0.1\r\n\r\n".encode())
            socks.append(sock)
        time.sleep(0.05)
        start = time.monotonic()
        s.process.send_signal(signal.SIGTERM)
        assert s.process.wait(timeout=10) == 0
        assert time.monotonic() - start < 2.0
        statuses = []
        for sock in socks:
            head = b""
            try:
                while b"\r\n" not in head and (chunk := sock.recv(4096)):
                    head += chunk
            except OSError:
                pass
            statuses.append(head[9:12])
        assert set(statuses) <= {b"200", b"503", b""}, statuses
    finally:
        for sock in socks:
            sock.close()
        if s.process.poll() is None:
            s.process.kill()


def test_every_address_is_announced_with_a_usable_address(slide):
    process = subprocess.Popen([QRX, "serve", slide["path"], "--host", "0.0.0.0", "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first, second = process.stdout.readline(), process.stdout.readline()
        assert "every address" in first and "0.0.0.0" not in first + second, first + second
        port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", first)[1])
        assert f"open http://127.0.0.1:{port}/" in second
        s = Server.__new__(Server)
        s.port = port
        # Serving the network: no Host check (as documented), but the IIIF id falls back to the
        # server's own address when the Host is malformed.
        reply = Server.ask(s, "/iiif/alpha/info.json", headers={"Host": "127.0.0.1:1@evil.com"})
        assert reply.status == 200 and json.loads(reply.body)["id"] == f"http://127.0.0.1:{port}/iiif/alpha"
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=10) == 0


def test_bad_deployment_options_are_usage_errors(slide):
    for option in [["--public-url", "ftp://x/"], ["--public-url", "https://u@x/"], ["--trust-proxy", "proxy.lan"],
                   ["--max-per-client", "0"], ["--request-timeout", "0"]]:
        r = subprocess.run([QRX, "serve", slide["path"], *option], capture_output=True, text=True, timeout=30)
        assert r.returncode == 2, option
