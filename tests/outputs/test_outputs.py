"""Outputs that never destroy: every writing command of qrx and the Python Writer write under a
temporary name beside the target and rename it into place only when whole. Interrupted by SIGINT
or SIGTERM, out of disk space, or pointed at their own input, they leave the previous target
byte for byte as it was and no temporary behind; a source that shrinks under an export fails it
cleanly (no SIGBUS) with nothing written.

Environment: QRX_TOOL (the qrx program), QRX_MAKE_PICTURE (scripts/make_picture.py), PYTHONPATH
and QRX_SDK_LIBRARY for the Python package.
"""
import errno
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

QRX = os.environ["QRX_TOOL"]
MAKE_PICTURE = os.environ["QRX_MAKE_PICTURE"]
PREVIOUS = b"the previous target, which must survive\n" * 100


def run(*args, **kwargs):
    return subprocess.run([QRX, *map(str, args)], capture_output=True, text=True, timeout=120, **kwargs)


def temporaries(folder: Path):
    return sorted(p.name for p in folder.rglob("*") if ".tmp-" in p.name)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("outputs")


@pytest.fixture(scope="module")
def picture(work):
    path = work / "big.ppm"
    subprocess.run([sys.executable, MAKE_PICTURE, "8000", "8000", str(path), "1", "--dense"], check=True)
    return path


@pytest.fixture(scope="module")
def slide(work, picture):
    # Tiles of 250 pixels stand in no 16-aligned TIFF grid: every TIFF tile is encoded, which
    # keeps the export running long enough to be interrupted.
    path = work / "slide.qrx"
    r = run("create", picture, path, "--mag", "40", "--mpp", "0.25", "--tile-size", "250", "--quiet")
    assert r.returncode == 0, r.stderr
    return path


# Each writing command as (name, argument list given the source slide, picture and a target
# folder; the target path; whether the target is a file we can pre-fill). DeepZoom writes
# NAME_files and NAME.dzi inside its folder.
def commands(slide, picture, folder):
    return {
        "create": ([ "create", picture, folder / "out.qrx", "--mag", "40", "--mpp", "0.25", "--threads", "1",
                     "--quiet"], folder / "out.qrx"),
        "export-tiff": (["export", slide, folder / "out.tif", "--quiet"], folder / "out.tif"),
        "export-dzi": (["export", slide, folder / "dz", "--format", "dzi", "--quiet"], folder / "dz"),
        "region": (["region", slide, "--level", "0", "-o", folder / "out.jpg"], folder / "out.jpg"),
        "attached": (["attached", slide, "thumbnail", "-o", folder / "out.jpg"], folder / "out.jpg"),
    }


def prepare_target(target: Path):
    """A previous target: a file of known bytes, or for DeepZoom a folder with another slide's
    export in it. Returns a snapshot to compare with."""
    if target.suffix:
        target.write_bytes(PREVIOUS)
        return PREVIOUS
    (target / "other_files" / "0").mkdir(parents=True, exist_ok=True)
    (target / "other_files" / "0" / "0_0.jpeg").write_bytes(b"other")
    (target / "other.dzi").write_bytes(b"<Image/>")
    return snapshot(target)


def snapshot(target: Path):
    if target.is_file():
        return target.read_bytes()
    return {p.relative_to(target).as_posix(): p.read_bytes() if p.is_file() else None for p in target.rglob("*")}


# region and attached write their picture in one call once it is made: their temporary lives for
# microseconds, too short to be caught; they share the helper the other commands show here.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("name", ["create", "export-tiff", "export-dzi"])
def test_signal_mid_write_keeps_the_previous_target_and_leaves_no_temporary(tmp_path, slide, picture, name, sig):
    args, target = commands(slide, picture, tmp_path)[name]
    before = prepare_target(target)
    # A new session: the signal reaches the command alone, with its default disposition.
    process = subprocess.Popen([QRX, *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    deadline = time.monotonic() + 60
    while not temporaries(tmp_path) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert process.poll() is None, f"{name} ended before its temporary was seen: {process.stderr.read()}"
    time.sleep(0.05)  # well inside the writing
    process.send_signal(sig)
    process.wait(timeout=60)
    assert process.returncode == -sig, process.stderr.read()
    assert snapshot(target) == before
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("name", ["create", "export-tiff", "region", "attached"])
def test_output_that_is_the_input_is_refused_before_writing(tmp_path, slide, picture, name):
    # The input reached through a hard link: same file under another name.
    source = tmp_path / ("in.ppm" if name == "create" else "in.qrx")
    os.link(picture if name == "create" else slide, source)
    args, target = commands(slide, picture, tmp_path)[name]
    args = [source if a in (picture, slide) else a for a in args]
    os.link(source, target)
    r = run(*args)
    assert r.returncode == 1 and "is the file being read" in r.stderr, r.stderr
    assert source.read_bytes() == (picture if name == "create" else slide).read_bytes()
    assert temporaries(tmp_path) == []


def test_source_that_shrinks_under_a_tiff_export_fails_cleanly(tmp_path, slide):
    source = tmp_path / "shrinking.qrx"
    source.write_bytes(slide.read_bytes())
    target = tmp_path / "out.tif"
    process = subprocess.Popen([QRX, "export", str(source), str(target), "--quiet"], stderr=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, text=True)
    while not temporaries(tmp_path) and process.poll() is None:
        time.sleep(0.005)
    os.truncate(source, source.stat().st_size // 2)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 1, stderr  # an error, not a signal
    assert "changed while it was exported" in stderr, stderr
    assert not target.exists() and temporaries(tmp_path) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs (mounted as root when the system allows it), unmounted afterwards."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], capture_output=True,
                       text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {r.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


@pytest.mark.parametrize("name", ["create", "export-tiff", "export-dzi", "region"])
def test_disk_full_names_the_lack_of_space_and_keeps_the_previous_target(small_disk, slide, picture, name):
    args, target = commands(slide, picture, small_disk)[name]
    before = prepare_target(target)
    r = run(*args)
    assert r.returncode == 1, r.stderr
    assert "no space left on device" in r.stderr.lower(), r.stderr
    assert snapshot(target) == before
    assert temporaries(small_disk) == []


# ---- the Python Writer ----

WRITER_SCRIPT = textwrap.dedent("""
    import sys, numpy as np, qrx
    target = sys.argv[1]
    tile = np.full((256, 256, 3), 128, np.uint8)
    with qrx.Writer(target, image_size=(256 * 200, 256 * 200)) as writer:
        for i in range(200 * 200):
            writer.write_tile_array(256 * (i % 200), 256 * (i // 200), tile)
            if i == 50:
                print("writing", flush=True)
""")


def test_python_writer_on_a_full_disk_names_it_and_keeps_the_previous_target(small_disk):
    import numpy as np
    import qrx
    target = small_disk / "out.qrx"
    target.write_bytes(PREVIOUS)
    noise = np.random.default_rng(7).integers(0, 256, (256, 256, 3), np.uint8)  # ~150 KB a tile
    with pytest.raises(qrx.QrxError) as caught:
        with qrx.Writer(target, image_size=(256 * 8, 256 * 8), threads=1) as writer:
            for i in range(64):
                writer.write_tile_array(256 * (i % 8), 256 * (i // 8), noise)
    assert caught.value.errno == errno.ENOSPC, caught.value
    assert "No space left on device" in str(caught.value)
    assert target.read_bytes() == PREVIOUS
    assert temporaries(small_disk) == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_python_writer_interrupted_keeps_the_previous_target(tmp_path, sig):
    target = tmp_path / "out.qrx"
    target.write_bytes(PREVIOUS)
    process = subprocess.Popen([sys.executable, "-c", WRITER_SCRIPT, str(target)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    assert process.stdout.readline() == "writing\n", process.stderr.read()
    assert temporaries(tmp_path) != []
    process.send_signal(sig)
    process.wait(timeout=60)
    assert process.returncode != 0
    assert target.read_bytes() == PREVIOUS
    assert temporaries(tmp_path) == []


def test_python_writer_never_deletes_what_it_did_not_create(tmp_path):
    import numpy as np
    import qrx
    target = tmp_path / "out.qrx"
    cases = {
        "refused configuration": lambda: qrx.Writer(target, image_size=(1000, 1000), ratio=3),
        "abort": lambda: qrx.Writer(target, image_size=(512, 512)).abort(),
    }
    for what, action in cases.items():
        target.write_bytes(PREVIOUS)
        try:
            action()
        except (qrx.QrxError, ValueError):
            pass
        assert target.read_bytes() == PREVIOUS, what
        assert temporaries(tmp_path) == [], what

    with pytest.raises(RuntimeError):
        with qrx.Writer(target, image_size=(512, 512)) as writer:
            writer.write_tile_array(0, 0, np.zeros((256, 256, 3), np.uint8))
            raise RuntimeError("the scan stops")
    assert target.read_bytes() == PREVIOUS and temporaries(tmp_path) == []

    # A successful close replaces the previous target with a readable slide.
    with qrx.Writer(target, image_size=(512, 512)) as writer:
        for y in (0, 256):
            for x in (0, 256):
                writer.write_tile_array(x, y, np.full((256, 256, 3), 200, np.uint8))
    assert temporaries(tmp_path) == []
    with qrx.open_slide(target) as reader:
        assert reader.dimensions == (512, 512)
    assert run("verify", target).returncode == 0
