"""qrx.Writer: a round trip proven by `qrx verify` and by the pixels, the pictures and entries it
stores, and what happens on failure (the partial file is removed, the code comes in words)."""

import io
import threading

import numpy as np
import pytest
from PIL import Image

import qrx
from qrx.writer import encode_jpeg
from conftest import WRITER_REGIONS, WRITER_SKIPPED, oracle, run_tool


def decode(stream):
    with Image.open(io.BytesIO(stream)) as picture:
        return np.asarray(picture.convert("RGB"))


def test_round_trip_verifies_and_keeps_every_tile(writer_slide, picture):
    result = run_tool("verify", writer_slide, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    expected = oracle(writer_slide)
    with qrx.open_slide(writer_slide) as slide:
        rgba = slide.read_region_array((0, 0), 0, slide.dimensions, "RGBA")
        assert np.array_equal(rgba, expected.region(0, 0, 0, *slide.dimensions, "RGBA"))
        for x, y, w, h in WRITER_REGIONS:
            for ty in range(y, y + h, 256):
                for tx in range(x, x + w, 256):
                    tw, th = min(256, x + w - tx), min(256, y + h - ty)
                    got = rgba[ty:ty + th, tx:tx + tw]
                    if (tx, ty) in WRITER_SKIPPED:  # the library stores a white filler tile
                        assert (got == 255).all()
                        continue
                    # Each tile holds the picture's pixels as Pillow encoded and decoded them.
                    want = decode(encode_jpeg(picture[ty:ty + 256, tx:tx + 256], 80))[:th, :tw]
                    assert np.array_equal(got[..., :3], want), (tx, ty)
        # Between the regions nothing is stored: white and transparent.
        assert (rgba[1100:1200, 200:300] == (255, 255, 255, 0)).all()


def test_whole_tiles_are_stored_as_given(tmp_path, picture):
    path = tmp_path / "given.qrx"
    streams = {}
    with qrx.Writer(path, tile_size=256, image_size=(512, 512)) as writer:
        for y in (0, 256):
            for x in (0, 256):
                streams[x, y] = encode_jpeg(picture[y:y + 256, x:x + 256], 60)
                writer.write_tile(x, y, streams[x, y])
    with qrx.open_slide(path) as slide:
        assert slide.regions == (qrx.Region(0, 0, 512, 512),)  # the whole image, as no region was added
        for (x, y), stream in streams.items():
            assert slide.read_stored_tile(0, x, y) == stream


def test_pictures_from_bytes_pil_and_numpy(tmp_path, picture):
    path = tmp_path / "pictures.qrx"
    label = encode_jpeg(picture[:100, :150], 90)
    with qrx.Writer(path, tile_size=256, image_size=(256, 256), ratio=4) as writer:
        writer.set_label(label)
        writer.set_preview(Image.fromarray(picture[:64, :96]).convert("L"))
        writer.set_thumbnail(np.dstack([picture[:32, :48], np.full((32, 48), 255, np.uint8)]))
        writer.write_private(0xFF000002, b"")
        writer.write_private(0xFFFFFFFF, bytes(range(256)) * 10)
        writer.write_tile_array(0, 0, picture[:256, :256])
    with qrx.open_slide(path) as slide:
        images = slide.associated_images
        assert np.array_equal(np.asarray(images["label"].convert("RGB")), decode(label))
        assert slide.read_stored_associated_image("label") == label  # bytes given are stored as they are
        assert images["macro"].size == (96, 64) and images["thumbnail"].size == (48, 32)
        assert slide.private_entry(0xFFFFFFFF) == bytes(range(256)) * 10
        assert slide.private_entry(0xFF000002) == b""
        assert slide.properties["qrx.ratio"] == "4"


def test_tiles_from_several_threads(tmp_path, picture):
    path = tmp_path / "threads.qrx"
    cells = [(x, y) for y in range(0, 1024, 256) for x in range(0, 1024, 256)]
    with qrx.Writer(path, tile_size=256, image_size=(1024, 1024), threads=2) as writer:
        def work(part):
            for x, y in part:
                writer.write_tile_array(x, y, picture[y:y + 256, x:x + 256])
        threads = [threading.Thread(target=work, args=(cells[i::3],)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert run_tool("verify", path, check=False).returncode == 0
    with qrx.open_slide(path) as slide:
        assert slide.levels[0].tile_count == 16


def test_exception_in_the_block_removes_the_partial_file(tmp_path, picture):
    path = tmp_path / "partial.qrx"
    with pytest.raises(RuntimeError):
        with qrx.Writer(path, tile_size=256, image_size=(512, 512)) as writer:
            writer.write_tile_array(0, 0, picture[:256, :256])
            raise RuntimeError("the scanner jammed")
    assert not path.exists()
    with pytest.raises(qrx.QrxError, match="closed"):
        writer.write_tile_array(256, 0, picture[:256, :256])


@pytest.mark.parametrize("case,module,kind", [
    ("no tile", 0xA0, 0xFD),          # the flush refuses a scan without tiles
    ("touching regions", 0xA0, 0xFD),
    ("ratio 3", 0xA0, 0xFC),
    ("tile outside", None, None),
    ("private tag too low", 0xA0, 0xFC),
])
def test_refusals_carry_the_code_in_words(tmp_path, picture, case, module, kind):
    path = tmp_path / "refused.qrx"
    with pytest.raises(qrx.QrxError) as caught:
        with qrx.Writer(path, tile_size=256, image_size=(512, 512), ratio=3 if case == "ratio 3" else 2) as writer:
            if case == "touching regions":
                writer.add_region(0, 0, 256, 256)
                writer.add_region(256, 0, 256, 256)
            if case == "tile outside":
                writer.write_tile_array(4096, 0, picture[:256, :256])
            if case == "private tag too low":
                writer.write_private(0x00001234, b"x")
    error = caught.value
    assert isinstance(error, OSError) and error.code
    if module is not None:
        assert (error.module, error.kind) == (module, kind)
    words = {0xFC: "invalid argument or data", 0xFD: "state conflict"}
    assert f"0x{error.code:08X}" in str(error) and error.module_name in str(error)
    if kind is not None:
        assert words[kind] in str(error) and words[kind] in error.kind_name
    assert not path.exists(), "the refused file was left behind"


def test_negative_positions_are_refused_before_the_library(tmp_path, picture):
    with qrx.Writer(tmp_path / "negative.qrx", tile_size=256, image_size=(256, 256)) as writer:
        with pytest.raises(ValueError):
            writer.add_region(-256, 0, 256, 256)  # would wrap to 4294967040 through ctypes
        with pytest.raises(ValueError):
            writer.write_tile_array(0, -1, picture[:256, :256])
        writer.write_tile_array(0, 0, picture[:256, :256])


def test_scanner_strings_only_before_the_first_tile(tmp_path, picture):
    with qrx.Writer(tmp_path / "late.qrx", tile_size=256, image_size=(256, 256)) as writer:
        with pytest.raises(ValueError):
            writer.set_scanner("x" * 257)
        writer.write_tile_array(0, 0, picture[:256, :256])
        with pytest.raises(qrx.QrxError, match="before the first tile"):
            writer.set_scanner("too late")


def test_cannot_create_in_a_missing_folder(tmp_path):
    with pytest.raises(qrx.QrxError) as caught:
        qrx.Writer(tmp_path / "no" / "such" / "slide.qrx", image_size=(256, 256))
    assert caught.value.errno == 2


def test_a_stated_coding_reaches_every_level_and_reads_back(tmp_path, picture):
    path = tmp_path / "coded.qrx"
    with qrx.Writer(path, tile_size=256, image_size=(1024, 1024)) as writer:
        writer.set_tile_coding(83, "4:2:0")  # as Pillow encodes write_tile_array's tiles
        for y in range(0, 1024, 256):
            for x in range(0, 1024, 256):
                writer.write_tile_array(x, y, picture[y:y + 256, x:x + 256], quality=83)
    with Image.open(io.BytesIO(encode_jpeg(picture[:256, :256], 83))) as reference:
        tables = reference.quantization
    with qrx.open_slide(path) as slide:
        assert slide.level_count >= 3
        for n in range(slide.level_count):
            assert slide.level_coding(n) == qrx.LevelCoding(83, "4:2:0", "stated" if n == 0 else "built")
            # The tiles the library built carry the stated quality's tables, as libjpeg makes them.
            with Image.open(io.BytesIO(slide.read_stored_tile(n, 0, 0))) as stored:
                assert stored.quantization == tables, n


def test_without_a_statement_the_coding_is_estimated_and_bad_statements_are_refused(tmp_path, picture):
    path = tmp_path / "plain.qrx"
    with qrx.Writer(path, tile_size=256, image_size=(256, 256)) as writer:
        with pytest.raises(ValueError):
            writer.set_tile_coding(80, "4:1:1")
        with pytest.raises(qrx.QrxError):
            writer.set_tile_coding(0, "4:2:0")
        writer.write_tile_array(0, 0, picture[:256, :256], quality=80)
        with pytest.raises(qrx.QrxError):
            writer.set_tile_coding(80, "4:2:0")  # after the first tile
    with qrx.open_slide(path) as slide:
        assert slide.level_coding(0) == qrx.LevelCoding(80, "4:2:0", "estimated")
        with pytest.raises(qrx.QrxError):
            slide.level_coding(slide.level_count)


@pytest.mark.parametrize("skipped", [(), ((256, 0),), ((0, 0), (256, 256), (512, 256))])
def test_close_returns_how_many_tiles_were_received_and_filled(tmp_path, picture, skipped):
    path = tmp_path / "summary.qrx"
    writer = qrx.Writer(path, tile_size=256, image_size=(768, 512))
    writer.add_region(0, 0, 768, 512)  # six tiles
    for y in (0, 256):
        for x in (0, 256, 512):
            if (x, y) not in skipped:
                writer.write_tile(x, y, encode_jpeg(picture[y:y + 256, x:x + 256], 70))
    summary = writer.close()
    assert summary == qrx.WriterSummary(tiles_received=6 - len(skipped), filler_tiles=len(skipped))
    assert writer.summary == summary and writer.close() == summary
    with qrx.open_slide(path) as slide:
        rgb = slide.read_region_array((0, 0), 0, (768, 512), "RGB")
        for x, y in skipped:  # the fillers are white
            assert (rgb[y:y + 256, x:x + 256] == 255).all()
