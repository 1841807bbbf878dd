"""`qrx serve` under requests and slides meant to make it spend: thin and huge IIIF sizes (the
source level chosen by area, decoded pixels bounded, memory back near idle after a burst), a
remote slide whose server trickles bytes (local slides keep answering, the trickling request fails
within its deadline, requests beyond the remote bound get 503), symlinks and files that are not
slides in what is served, names that are not UTF-8, extraQualities, slides replaced on disk and at
their URL, and a tile recorded with 0 bytes named in the answer. Loopback only."""
from __future__ import annotations

import hashlib
import http.client
import io
import json
import os
import re
import socketserver
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from serve_fixture import QRX, ROOT, Reader, Server, qrx_slides, wait_until

import qrx_test_slides  # tests/support, put on the path by qrx_slides

Recipe = qrx_slides.Recipe
SMALL = Recipe(1700, 1200, 128, 2.0, [(0, 0, 700, 520), (900, 300, 700, 830)])
OTHER = Recipe(1800, 1300, 128, 4.0, [(0, 128, 650, 500), (770, 610, 900, 600)], seed=5)


def decode(data: bytes) -> np.ndarray:
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), dtype=np.float64)


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255 ** 2 / mse)


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


@pytest.fixture(scope="module")
def big(tmp_path_factory) -> Path:
    """A slide of 5632 x 4352 pixels at level 0 and six coarser levels (ratio 2), by `qrx create`."""
    folder = tmp_path_factory.mktemp("big")
    picture = folder / "big.ppm"
    subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "make_picture.py"), "6000", "5000", str(picture)],
                   check=True)
    subprocess.run([QRX, "create", str(picture), str(folder / "big.qrx"), "--mag", "20", "--mpp", "0.5", "-q"],
                   check=True)
    picture.unlink()
    return folder / "big.qrx"


# ---- sizes ----


def test_thin_answers_come_from_a_coarse_level_and_the_decode_bound_holds(big):
    # One megapixel may be decoded per picture: a thin answer of a whole 24.5 MP level 0 only passes
    # when its source level is chosen by area (a per-axis choice takes level 0 for a 5632-wide answer).
    reader = Reader(str(big))
    w0, h0 = reader.level(0).width, reader.level(0).height
    s = Server(str(big), "--max-decode-mpix", "1")
    try:
        for size, shape in [("5632,10", (10, 5632)), ("10,4352", (4352, 10)), ("1400,", None)]:
            reply = s.ask(f"/iiif/big/full/{size}/0/default.jpg")
            if shape is None:  # 1400 x 1082 decodes level 1 (6.1 MP): beyond the bound
                assert reply.status == 400 and b"more than the server's limit of 1000000" in reply.body
                continue
            assert reply.status == 200, (size, reply.body)
            assert decode(reply.body).shape[:2] == shape
        # The thin answer holds the slide's pixels: column by column it is level 4 (352 x 272, the
        # coarsest with at least 56320 pixels) widened 16 times and averaged down its height.
        got = decode(s.ask("/iiif/big/full/5632,10/0/default.jpg").body)
        level4 = reader.pixels(4, 0, 0, reader.level(4).width, reader.level(4).height)
        assert psnr(got.mean(axis=0), np.repeat(level4.mean(axis=0), 16, axis=0)) > 30
        # Every DeepZoom level answers within the bound (computed tiles come from coarse levels).
        top = int(np.ceil(np.log2(max(w0, h0))))
        for dz_level in range(0, top + 1, 3):
            assert s.ask(f"/slides/big_files/{dz_level}/0_0.jpeg").status == 200, dz_level
    finally:
        reader.close()
        assert s.stop() == 0


def test_memory_returns_near_idle_after_large_and_hostile_sizes(big):
    s = Server(str(big), "--threads", "8", "--cache-mib", "8")
    try:
        assert s.ask("/iiif/big/0,0,256,256/128,/0/default.jpg").status == 200
        idle = rss_mib(s.process.pid)
        hostile = ["/iiif/big/full/max/0/default.jpg", "/iiif/big/full/5632,10/0/default.jpg",
                   "/iiif/big/full/10,4352/0/default.jpg", "/iiif/big/0,0,2048,2048/max/0/default.jpg",
                   "/iiif/big/full/2047,2047/0/default.jpg", "/iiif/big/full/!2048,2048/0/default.jpg",
                   "/iiif/big/full/^8192,8192/0/default.jpg", "/iiif/big/0,0,5632,1/2048,1/0/default.jpg"]
        with ThreadPoolExecutor(8) as pool:
            statuses = list(pool.map(lambda p: s.ask(p).status, ["/iiif/big/full/max/0/default.jpg"] * 32 + hostile * 4))
        assert statuses.count(200) >= 32 + 4 * 7 and set(statuses) <= {200, 400}
        # Eight threads that each drew 12 MB pictures: they kept ~250 MB before buffers were released.
        after = rss_mib(s.process.pid)
        assert after < idle + 48, (idle, after)
    finally:
        assert s.stop() == 0


# ---- remote slides ----


class TrickleHandler(socketserver.BaseRequestHandler):
    """Answers any request with a 206 header and then one byte a second."""

    def handle(self):
        self.request.settimeout(30)
        try:
            self.request.recv(65536)
            self.request.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/1000000\r\n"
                                 b"Content-Length: 65536\r\nETag: \"t\"\r\n\r\n")
            while not self.server.stopping.is_set():
                self.request.sendall(b"Q")
                time.sleep(1)
        except OSError:
            pass


class RangeHandler(socketserver.StreamRequestHandler):
    """A minimal object store: GET with one Range, ETag from the content, If-Match honoured."""

    def handle(self):
        request = self.rfile.readline().decode("latin-1")
        headers = {}
        while (line := self.rfile.readline().decode("latin-1").strip()):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        data = self.server.data
        etag = '"' + hashlib.sha1(data).hexdigest()[:16] + '"'
        match = re.match(r"bytes=(\d+)-(\d+)", headers.get("range", ""))
        if not request.startswith("GET ") or not match:
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if "if-match" in headers and headers["if-match"] != etag:
            self.wfile.write(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        first, last = int(match[1]), min(int(match[2]), len(data) - 1)
        body = data[first:last + 1]
        self.wfile.write((f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {first}-{last}/{len(data)}\r\n"
                          f"Content-Length: {len(body)}\r\nETag: {etag}\r\nConnection: close\r\n\r\n").encode() + body)


def start(handler, **attributes):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.stopping = threading.Event()
    for name, value in attributes.items():
        setattr(server, name, value)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_a_trickling_remote_slide_fails_in_time_and_leaves_local_slides_answering(tmp_path):
    qrx_slides.write_slide(str(tmp_path / "local.qrx"), SMALL)
    trickle = start(TrickleHandler)
    url = f"http://127.0.0.1:{trickle.server_address[1]}/slow.qrx"
    s = Server(str(tmp_path / "local.qrx"), url, "--threads", "8", "--max-remote", "3", "--url-stall-ms", "1000")
    try:
        results = {}

        def remote(i):
            began = time.monotonic()
            reply = s.ask("/iiif/slow/info.json")
            results[i] = (reply.status, time.monotonic() - began, reply)

        waiting = [threading.Thread(target=remote, args=(i,)) for i in range(3)]
        for t in waiting:
            t.start()
        time.sleep(0.3)
        # The three requests hold the remote bound: a fourth is turned away at once, with a retry time.
        over = s.ask("/slides/slow.dzi")
        assert over.status == 503 and over.header("Retry-After") == "1", over.body
        # Local slides answer meanwhile, each within a second.
        for path in ["/iiif/local/info.json", "/slides/local_files/10/0_0.jpeg", "/iiif/local/full/200,/0/default.jpg"]:
            began = time.monotonic()
            assert s.ask(path).status == 200 and time.monotonic() - began < 1.0, path
        for t in waiting:
            t.join(30)
        # Slower than 1 KiB/s for the stall time (1 s): each fails long before the trickle would end.
        for status, seconds, reply in results.values():
            assert status == 500 and seconds < 8, (status, seconds, reply.body)
        assert s.ask("/iiif/local/info.json").status == 200
    finally:
        trickle.stopping.set()
        trickle.shutdown()
        assert s.stop() == 0


def test_a_slide_replaced_at_its_url_is_opened_again(tmp_path):
    qrx_slides.write_slide(str(tmp_path / "a.qrx"), SMALL)
    qrx_slides.write_slide(str(tmp_path / "b.qrx"), OTHER)
    readers = [Reader(str(tmp_path / name)) for name in ["a.qrx", "b.qrx"]]
    store = start(RangeHandler, data=(tmp_path / "a.qrx").read_bytes())
    s = Server(f"http://127.0.0.1:{store.server_address[1]}/remote.qrx")
    try:
        widths = [reader.level(0).width for reader in readers]
        assert widths[0] != widths[1]
        # A stored tile of level 0 that both files hold (128 pixels, passed through).
        x, y = min(set((t.x, t.y) for t in readers[0].records(0)) & set((t.x, t.y) for t in readers[1].records(0)))
        tile = f"/slides/remote_files/11/{x // 128}_{y // 128}.jpeg"
        before = s.ask(tile)
        assert before.body == readers[0].stored_tile(0, x, y)
        assert s.ask(tile).body == before.body  # from the caches now
        store.data = (tmp_path / "b.qrx").read_bytes()
        time.sleep(1.2)
        # The object is checked at most once a second: the first request after that serves the
        # new object's tile, although the old one's bytes are still in the caches.
        after = s.ask(tile)
        assert after.status == 200 and after.body == readers[1].stored_tile(0, x, y)
        assert after.header("ETag") != before.header("ETag")
        assert json.loads(s.ask("/iiif/remote/info.json").body)["width"] == widths[1]
        got = decode(s.ask("/iiif/remote/0,0,400,400/200,/0/default.jpg").body)
        expected = readers[1].pixels(0, 0, 0, 400, 400).reshape(200, 2, 200, 2, 3).mean(axis=(1, 3))
        assert psnr(got, expected) > 30
    finally:
        for reader in readers:
            reader.close()
        store.shutdown()
        assert s.stop() == 0


def test_a_slide_replaced_on_disk_is_drawn_from_the_new_file(tmp_path):
    path = tmp_path / "s.qrx"
    qrx_slides.write_slide(str(path), SMALL)
    s = Server(str(path))
    try:
        region = "/iiif/s/300,300,600,400/300,/0/default.jpg"
        assert s.ask(region).status == 200
        qrx_slides.write_slide(str(tmp_path / "new.qrx"), OTHER)
        os.replace(tmp_path / "new.qrx", path)
        reader = Reader(str(path))
        try:
            # 600 x 400 at half size: the new file's level 0 (its level 1 is reduced by 4) halved.
            expected = reader.pixels(0, 300, 300, 600, 400).reshape(200, 2, 300, 2, 3).mean(axis=(1, 3))
            assert psnr(decode(s.ask(region).body), expected) > 30
        finally:
            reader.close()
    finally:
        assert s.stop() == 0


# ---- what is served ----


def test_served_folders_keep_to_their_own_regular_slide_files(tmp_path):
    folder = tmp_path / "served"
    outside = tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    qrx_slides.write_slide(str(folder / "real.qrx"), SMALL)
    qrx_slides.write_slide(str(outside / "private.qrx"), OTHER)
    (folder / "inside.qrx").symlink_to("real.qrx")
    (folder / "evil.qrx").symlink_to("/etc/passwd")
    (folder / "away.qrx").symlink_to(outside / "private.qrx")
    (folder / "dir.qrx").mkdir()
    os.symlink(b"real.qrx", os.path.join(os.fsencode(folder), b"caf\xe9.qrx"))  # Latin-1, not UTF-8
    s = Server(str(folder))
    try:
        names = [item["name"] for item in json.loads(s.ask("/slides.json").body)["slides"]]
        assert names == ["inside", "real"]
        for gone in ["evil", "away", "dir"]:
            assert s.ask(f"/iiif/{gone}/info.json").status == 404, gone
        assert s.ask("/slides/inside_files/10/0_0.jpeg").body == s.ask("/slides/real_files/10/0_0.jpeg").body
    finally:
        assert s.stop() == 0
    warnings = s.process.stderr.read()
    for expected in ["evil.qrx is left out: it leads outside", "away.qrx is left out: it leads outside",
                     "dir.qrx is left out: it is not a regular file", "caf\\xe9.qrx is left out: its name is not UTF-8"]:
        assert expected in warnings, (expected, warnings)


def test_a_named_file_that_is_not_a_slide_is_refused(tmp_path):
    r = subprocess.run([QRX, "serve", "/etc/passwd", "--port", "0"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "/etc/passwd is left out: it is not a slide" in r.stderr, r.stderr
    qrx_slides.write_slide(str(tmp_path / "one.qrx"), SMALL)
    s = Server("/etc/passwd", str(tmp_path / "one.qrx"))
    try:
        assert [item["name"] for item in json.loads(s.ask("/slides.json").body)["slides"]] == ["one"]
        assert s.ask("/iiif/passwd/info.json").status == 404
    finally:
        assert s.stop() == 0


def test_every_named_file_that_does_not_open_as_a_slide_is_left_out_by_name(tmp_path):
    """Files named on the command line that are no slide, or a container the server cannot answer
    from: each named on stderr at start and never listed, beside a slide that is served."""
    qrx_slides.write_slide(str(tmp_path / "real.qrx"), SMALL)
    whole = (tmp_path / "real.qrx").read_bytes()
    picture = io.BytesIO()
    Image.new("RGB", (64, 64), (200, 10, 10)).save(picture, "TIFF")
    jpeg = io.BytesIO()
    Image.new("RGB", (64, 64), (200, 10, 10)).save(jpeg, "JPEG")
    cases = {  # name: (bytes, the reason named)
        "empty.qrx": (b"", "it is not a slide"),
        "notes.txt": (b"root:x:0:0:root:/root:/bin/bash\n", "it is not a slide"),
        "scan.svs": (picture.getvalue(), "it is not a slide"),  # a TIFF, as a scanner's file is
        "photo.jpg": (jpeg.getvalue(), "it is not a slide"),
        "signature.qrx": (whole[:128] + os.urandom(4000), "it is not a slide"),
        "head.qrx": (whole[:4096], "it does not open as a slide"),  # the reader opens, the levels do not read
        "tail.qrx": (whole[:-3000] + os.urandom(3000), "it does not open as a slide"),  # the record tree is gone
    }
    for name, (data, _) in cases.items():
        (tmp_path / name).write_bytes(data)
    named = [str(tmp_path / name) for name in cases]
    r = subprocess.run([QRX, "serve", *named, "--port", "0"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "no slide files found" in r.stderr, r.stderr
    for name, (_, reason) in cases.items():
        assert f"{tmp_path / name} is left out: {reason}" in r.stderr, (name, r.stderr)
    s = Server(*named, str(tmp_path / "real.qrx"))
    try:
        assert [item["name"] for item in json.loads(s.ask("/slides.json").body)["slides"]] == ["real"]
        for name in cases:
            assert s.ask(f"/iiif/{name.split('.')[0]}/info.json").status == 404, name
    finally:
        assert s.stop() == 0


# ---- answers ----


def test_info_json_lists_exactly_the_extra_qualities_that_answer(tmp_path):
    qrx_slides.write_slide(str(tmp_path / "q.qrx"), SMALL)
    s = Server(str(tmp_path / "q.qrx"))
    try:
        info = json.loads(s.ask("/iiif/q/info.json").body)
        assert info["extraQualities"] == ["color", "gray", "bitonal"]
        default = s.ask("/iiif/q/0,0,300,300/150,/0/default.jpg")
        for quality in info["extraQualities"]:
            reply = s.ask(f"/iiif/q/0,0,300,300/150,/0/{quality}.jpg")
            assert reply.status == 200 and (quality != "color" or reply.body == default.body), quality
        for quality in ["grey", "colour", "native"]:
            assert s.ask(f"/iiif/q/0,0,300,300/150,/0/{quality}.jpg").status == 400, quality
    finally:
        assert s.stop() == 0


def test_a_picture_over_a_tile_recorded_with_zero_bytes_names_it(tmp_path):
    path = tmp_path / "zero.qrx"
    qrx_slides.write_slide(str(path), SMALL)
    qrx_test_slides.zero_tile_record(str(path), 0, 128, 128)
    s = Server(str(path))
    try:
        reply = s.ask("/iiif/zero/100,100,200,200/max/0/default.jpg")
        assert reply.status == 500
        assert b"slide zero: damaged stored tile at level 0 (128, 128): the file records it with 0 bytes" in reply.body
        assert b"(0, 0)" not in reply.body  # only the damaged one is named
        assert s.ask("/iiif/zero/300,300,200,200/max/0/default.jpg").status == 200
    finally:
        assert s.stop() == 0
