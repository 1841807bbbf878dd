"""Failures: a missing file, a damaged file, a bad level or argument, a closed slide. Each raises
QrxError (an OSError) with what the library said, and nothing crashes."""

import errno
import os
import pickle
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import qrx
from conftest import REPO, run_tool, tool_info


def test_missing_file(tmp_path):
    with pytest.raises(qrx.QrxError) as caught:
        qrx.open_slide(tmp_path / "absent.qrx")
    assert isinstance(caught.value, OSError) and caught.value.errno == errno.ENOENT
    assert "absent.qrx" in str(caught.value)
    with pytest.raises(qrx.OpenSlideError):  # the name ported code catches
        qrx.OpenSlide(tmp_path / "absent.qrx")
    assert qrx.detect_format(tmp_path / "absent.qrx") is None


@pytest.mark.parametrize("damage", ["empty", "garbage", "truncated", "header zeroed"])
def test_damaged_file_does_not_open(tmp_path, writer_slide, damage):
    data = writer_slide.read_bytes()
    damaged = {"empty": b"", "garbage": os.urandom(5000), "truncated": data[:len(data) // 2],
               "header zeroed": bytes(128) + data[128:]}[damage]
    path = tmp_path / "damaged.qrx"
    path.write_bytes(damaged)
    with pytest.raises(qrx.QrxError) as caught:
        qrx.open_slide(path)
    # Refused by the reader outright, or opened without a readable image (the code says why).
    assert str(path) in str(caught.value)
    assert "not a readable container" in str(caught.value) or caught.value.module == 0xA1


def test_damaged_tile_raises_with_the_decoders_code(tmp_path, writer_slide):
    info = tool_info(writer_slide)
    tile = info["levels"][0]["tile_list"][0]
    start = info["pixel_data"]["offset"] + tile["offset"]
    data = bytearray(writer_slide.read_bytes())
    data[start:start + tile["bytes"]] = b"\xff" * tile["bytes"]  # no JPEG left in it
    path = tmp_path / "broken_tile.qrx"
    path.write_bytes(bytes(data))
    with qrx.open_slide(path) as slide:
        with pytest.raises(qrx.QrxError) as caught:
            slide.read_region_array((0, 0), 0, (64, 64))
        error = caught.value
        assert error.code and error.module_name != "unknown module" and error.kind_name != "unknown kind"
        assert f"0x{error.code:08X}" in str(error) and "level 0" in str(error)
        # The rest of the slide still reads.
        assert slide.read_region_array((512, 512), 0, (64, 64)).shape == (64, 64, 3)
        # The error crosses process boundaries (Dask workers) intact.
        copy = pickle.loads(pickle.dumps(error))
        assert (copy.code, str(copy)) == (error.code, str(error))


@pytest.mark.parametrize("call", [
    lambda s: s.read_region((0, 0), 0, (-1, 10)),
    lambda s: s.read_region_array((0, 0), -1, (10, 10)),
    lambda s: s.read_region_array((0, 0), 0, (-1, 10)),
    lambda s: s.read_region_array((0, 0), 0, (10, 10), format="CMYK"),
    lambda s: s.tiles(s.level_count),
    lambda s: s.read_stored_tile(0, 3, 3),  # no tile starts there
    lambda s: s.private_entry(0xFF00FFFF),  # no such entry
])
def test_bad_arguments_raise(writer_slide, call):
    with qrx.open_slide(writer_slide) as slide:
        with pytest.raises(qrx.QrxError):
            call(slide)


def test_stored_tile_absent_names_the_pixel_reader(writer_slide):
    with qrx.open_slide(writer_slide) as slide:
        with pytest.raises(qrx.QrxError) as caught:
            slide.read_stored_tile(0, 3, 3)
        assert (caught.value.module, caught.value.kind) == (0xA5, 0xFD)
        assert "pixel and tile reader" in str(caught.value)


@pytest.mark.parametrize("call", [
    lambda s: s.read_region((0, 0), 0, (10, 10)),
    lambda s: s.read_region_array((0, 0), 0, (10, 10)),
    lambda s: s.dimensions,
    lambda s: s.properties,
    lambda s: s.associated_images,
    lambda s: s.tiles(0),
    lambda s: s.read_stored_tile(0, 0, 0),
    lambda s: s.read_stored_associated_image("label"),
    lambda s: s.get_thumbnail((10, 10)),
    lambda s: s.set_tile_cache_limit(0),
])
def test_closed_slide_raises(writer_slide, call):
    slide = qrx.open_slide(writer_slide)
    slide.close()
    slide.close()  # twice is fine
    with pytest.raises(qrx.QrxError, match="closed") as caught:
        call(slide)
    assert caught.value.errno == errno.EBADF


def test_close_waits_for_reads_in_other_threads(tool_slide):
    slide = qrx.open_slide(tool_slide)
    slide.set_tile_cache_limit(0)
    results, started = [], threading.Event()

    def reader():
        started.set()
        try:
            while True:
                slide.read_region_array((0, 0), 0, (1024, 1024))
                results.append(True)
        except qrx.QrxError as e:
            results.append(e)

    thread = threading.Thread(target=reader)
    thread.start()
    started.wait()
    slide.close()
    thread.join(timeout=30)
    assert not thread.is_alive()
    assert isinstance(results[-1], qrx.QrxError) and "closed" in str(results[-1])


def test_library_found_beside_the_package_and_a_clear_error_without_it(tmp_path, writer_slide):
    library = Path(os.environ.get("QRX_SDK_LIBRARY", REPO / "build" / "libqrx_sdk.so.1")).resolve()
    shutil.copytree(REPO / "python" / "qrx", tmp_path / "qrx", ignore=shutil.ignore_patterns("__pycache__"))
    env = {k: v for k, v in os.environ.items() if k not in ("QRX_SDK_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(tmp_path)
    script = f"import qrx; print(qrx.open_slide({str(writer_slide)!r}).dimensions)"
    missing = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert missing.returncode != 0 and "QRX_SDK_LIBRARY" in missing.stderr
    shutil.copy(library, tmp_path / "qrx" / "libqrx_sdk.so.1")
    found = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == "(2400, 1800)"


# ---- the library's words and kinds ----

def test_kind_values_are_the_headers():
    header = (REPO / "include" / "qrx_sdk.h").read_text()
    declared = dict(re.findall(r"QRX_ERROR_KIND_(\w+) = (0x[0-9A-F]+)", header))
    assert len(declared) >= 11
    from qrx import _lib
    for name, value in declared.items():
        assert getattr(_lib, f"KIND_{name}") == int(value, 16), name


def test_library_version_is_the_project_version():
    from qrx import _lib
    project = re.search(r"project\(qrx_sdk VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)
    assert _lib.lib().QrxGetVersion().decode() == project


def _tool_words(path):
    """The library's words for why `path` does not open, as the qrx tool prints them."""
    r = run_tool("info", path, check=False)
    assert r.returncode == 1, r.stderr
    return r.stderr.split(": error ", 1)[1].strip()


@pytest.mark.parametrize("case, errno_, kind_words", [
    ("missing", errno.ENOENT, "no such file"),
    ("directory", errno.EISDIR, "is a directory"),
    ("empty", None, "truncated"),
    ("garbage", None, "not a container file"),
    ("cut", None, "truncated"),
])
def test_opening_failures_say_why_in_the_librarys_words(tmp_path, writer_slide, case, errno_, kind_words):
    path = tmp_path / "slide.qrx"
    data = writer_slide.read_bytes()
    if case == "directory":
        path.mkdir()
    elif case != "missing":
        path.write_bytes({"empty": b"", "garbage": b"\x07" * 5000, "cut": data[:-40]}[case])
    with pytest.raises(qrx.QrxError) as caught:
        qrx.open_slide(path)
    error = caught.value
    assert error.errno == errno_
    assert error.kind_name.startswith(kind_words) and error.module_name == "opening (qrx_api_open)"
    # The same words the tool prints for the same file, and the code's own in hexadecimal.
    assert _tool_words(path) in str(error) and f"0x{error.code:08X}" in str(error)


def test_an_absent_label_is_a_clear_key_error(ratio4_slide):
    with qrx.open_slide(ratio4_slide) as slide:
        assert "label" not in slide.associated_images
        with pytest.raises(KeyError, match="this slide has no label"):
            slide.read_stored_associated_image("label")
        with pytest.raises(KeyError, match="this slide has no label"):
            slide.associated_images["label"]
