"""qrx export --format dicom, checked by independent tools: dciodvfy (dicom3tools) validates every
instance, pydicom reads every frame, which must be the stored tile byte for byte where one tile is
the frame, and decode to the library's pixels (QrxReadRegionPixels, the qrx package) within the
loss of one JPEG encode elsewhere; Debian's Orthanc with its DICOMweb and WSI plugins, started on
loopback with its own configuration and storage, receives the series by STOW-RS and gives it back
through QIDO-RS, WADO-RS and its pyramid description.

Environment: QRX_TOOL (the qrx program); PYTHONPATH (python/) and QRX_SDK_LIBRARY for the qrx
package that writes and reads the slides."""
import ctypes
import io
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
from email.parser import BytesParser
from pathlib import Path

import numpy as np
import pydicom
import pytest
from PIL import Image, ImageFilter
from pydicom.encaps import generate_pixel_data_frame

import qrx

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
from qrx_test_slides import level_pixels, write_slide, zero_tile_record  # noqa: E402

QRX = os.environ["QRX_TOOL"]
SLIDES = HERE.parent / "data" / "slides"
ORTHANC = "/usr/sbin/Orthanc"
PLUGINS = ["/usr/share/orthanc/plugins/libOrthancDicomWeb.so", "/usr/share/orthanc/plugins/libOrthancWSI.so"]
WSI_SOP_CLASS = "1.2.840.10008.5.1.4.1.1.77.1.6"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
# Encoded frames went through one JPEG encode at the stored quality (>= 70 here): the mean stays
# within a few levels; single pixels at the sharp edge between a region and the white around it
# ring furthest (71 seen at quality 85, 4:2:2); a misplaced or wrong frame is far beyond both.
ENCODED_MEAN_LIMIT = 3.0
ENCODED_MAX_LIMIT = 80

OPTIONS = ["--patient-id", "PID-7", "--patient-name", "Doe^Jane", "--accession", "ACC-1"]


def synthetic_picture(width, height, seed):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([170 + 60 * np.sin(xx / 37.0) * np.cos(yy / 53.0), 110 + 70 * np.sin((xx + yy) / 61.0),
                     160 + 50 * np.cos(xx / 23.0 - yy / 41.0)], axis=-1)
    return np.clip(base + rng.normal(0, 5, base.shape), 0, 255).astype(np.uint8)


def jpeg_of(pixels, quality, subsampling):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=quality, subsampling=subsampling)
    return out.getvalue()


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("dicom")


@pytest.fixture(scope="session")
def slides(work):
    """Two regions that leave holes (white frames), cut edge tiles, all three pictures; and the
    shared Aperio and Hamamatsu slides made into ours by qrx create."""
    paths = {}
    picture = synthetic_picture(2048, 1536, 3)
    pictures = {name: jpeg_of(np.asarray(Image.fromarray(picture).resize((w, h))), 90, sub)
                for name, (w, h, sub) in {"label": (300, 200, 2), "preview": (600, 420, 1),
                                          "thumbnail": (256, 192, 2)}.items()}
    paths["two_regions"] = str(work / "two_regions.qrx")
    write_slide(paths["two_regions"], picture, 256, 2, [(0, 0, 1100, 700), (1300, 820, 748, 716)],
                lambda px: jpeg_of(px, 85, 2), pictures)
    for name, source in {"aperio": "cmu-1-small-region.svs", "hamamatsu": "test3-DAPI-2-387.ndpi"}.items():
        paths[name] = str(work / (name + ".qrx"))
        subprocess.run([QRX, "create", str(SLIDES / source), paths[name], "--quiet"], check=True)
    return paths


def export(source, out, *extra):
    return subprocess.run([QRX, "export", source, str(out), "--format", "dicom", "--quiet", *extra],
                          capture_output=True, text=True)


@pytest.fixture(scope="session")
def exported(slides, work):
    """name -> (folder, counts {passed, encoded, white})"""
    result = {}
    for name, path in slides.items():
        out = work / (name + "_dicom")
        done = export(path, out, *OPTIONS)
        assert done.returncode == 0, done.stderr
        m = re.search(r"(\d+) tiles passed through, (\d+) encoded, (\d+) holes white", done.stdout)
        assert m, done.stdout
        result[name] = (out, dict(zip(("passed", "encoded", "white"), map(int, m.groups()))))
    return result


def level_files(folder):
    return sorted(folder.glob("level-*.dcm"), key=lambda p: int(p.stem.split("-")[1]))


def frames_of(ds):
    return list(generate_pixel_data_frame(ds.PixelData, int(ds.NumberOfFrames)))


def frame_positions(ds):
    """Top-left pixel (x, y) of each frame of a TILED_FULL level: row order over its grid."""
    assert ds.DimensionOrganizationType == "TILED_FULL"
    cols = -(-int(ds.TotalPixelMatrixColumns) // int(ds.Columns))
    rows = -(-int(ds.TotalPixelMatrixRows) // int(ds.Rows))
    return [(c * int(ds.Columns), r * int(ds.Rows)) for r in range(rows) for c in range(cols)]


def cell_plan(reader, level):
    """Per cell of the level's tile grid: 'pass' when one stored tile is exactly the cell, 'hole'
    when no stored tile touches it, 'encode' otherwise; and the passing tiles by cell corner."""
    info = reader.levels[level]
    tw, th = info.tile_width, info.tile_height
    cols, rows = -(-info.width // tw), -(-info.height // th)
    touch = np.zeros((rows, cols), np.int32)
    exact = {}
    for t in reader.tiles(level):
        if t.x >= info.width or t.y >= info.height:
            continue
        c1, r1 = min((t.x + t.width - 1) // tw, cols - 1), min((t.y + t.height - 1) // th, rows - 1)
        touch[t.y // th:r1 + 1, t.x // tw:c1 + 1] += 1
        if t.x % tw == 0 and t.y % th == 0 and t.width == tw and t.height == th:
            exact[(t.x, t.y)] = t
    kinds = {}
    for r in range(rows):
        for c in range(cols):
            corner = (c * tw, r * th)
            kinds[corner] = ("hole" if touch[r, c] == 0 else
                             "pass" if touch[r, c] == 1 and corner in exact else "encode")
    return kinds


@pytest.mark.parametrize("name", ["two_regions", "aperio", "hamamatsu"])
def test_dciodvfy_finds_no_error(name, exported):
    folder, _ = exported[name]
    files = sorted(folder.glob("*.dcm"))
    assert {f.name for f in files} >= {"level-0.dcm", "overview.dcm", "thumbnail.dcm"}
    warnings = []
    for f in files:
        done = subprocess.run(["dciodvfy", str(f)], capture_output=True, text=True)
        lines = (done.stdout + done.stderr).splitlines()
        assert any("VLWholeSlideMicroscopyImage" in line for line in lines), (f.name, lines)
        errors = [line for line in lines if line.startswith("Error")]
        assert errors == [], (f.name, errors)
        warnings += [f"{f.name}: {line}" for line in lines if line.startswith("Warning")]
    print("\n".join(warnings))  # reported with -rP; warnings do not fail


@pytest.mark.parametrize("name", ["two_regions", "aperio", "hamamatsu"])
def test_frames_are_stored_tiles_or_library_pixels(name, slides, exported):
    reader = qrx.open_slide(slides[name])
    folder, counts = exported[name]
    files = level_files(folder)
    assert len(files) == reader.level_count
    totals = {"pass": 0, "encode": 0, "hole": 0}
    for n, f in enumerate(files):
        ds = pydicom.dcmread(f)
        info = reader.levels[n]
        assert ds.file_meta.TransferSyntaxUID == JPEG_BASELINE
        assert (int(ds.TotalPixelMatrixColumns), int(ds.TotalPixelMatrixRows)) == (info.width, info.height)
        assert (int(ds.Columns), int(ds.Rows)) == (info.tile_width, info.tile_height)
        assert ds.PhotometricInterpretation == "YBR_FULL_422" and int(ds.SamplesPerPixel) == 3
        kinds = cell_plan(reader, n)
        for k in totals:
            totals[k] += sum(1 for v in kinds.values() if v == k)
        # Every level is a full grid: the holes the regions leave are one white frame, repeated.
        frames, positions = frames_of(ds), frame_positions(ds)
        assert len(frames) == len(positions) == int(ds.NumberOfFrames) == len(kinds)
        whites = {frame for frame, p in zip(frames, positions) if kinds[p] == "hole"}
        assert len(whites) <= 1, n
        for white in whites:
            decoded = np.asarray(Image.open(io.BytesIO(white)).convert("RGB"))
            assert decoded.shape == (info.tile_height, info.tile_width, 3) and decoded.min() >= 250, n
        for frame, (x, y) in zip(frames, positions):
            if kinds[(x, y)] == "hole":
                continue
            if kinds[(x, y)] == "pass":
                stored = reader.read_stored_tile(n, x, y)
                # The item holds the stream and at most one pad byte to its even length.
                assert frame[:len(stored)] == stored and frame[len(stored):] in (b"", b"\0"), (n, x, y)
                continue
            decoded = np.asarray(Image.open(io.BytesIO(frame)).convert("RGB")).astype(np.int16)
            assert decoded.shape == (info.tile_height, info.tile_width, 3)
            w, h = min(info.tile_width, info.width - x), min(info.tile_height, info.height - y)
            want = level_pixels(reader, n, x, y, w, h).astype(np.int16)
            diff = np.abs(decoded[:h, :w] - want)
            assert diff.mean() <= ENCODED_MEAN_LIMIT and diff.max() <= ENCODED_MAX_LIMIT, (n, x, y, diff.mean())
    assert counts == {"passed": totals["pass"], "encoded": totals["encode"], "white": totals["hole"]}
    if name == "two_regions":
        assert counts["white"] > 0 and counts["passed"] > 0 and counts["encoded"] > 0
    reader.close()


@pytest.mark.parametrize("name", ["two_regions", "aperio", "hamamatsu"])
def test_attributes_carry_the_slide_and_the_options(name, slides, exported):
    reader = qrx.open_slide(slides[name])
    props = reader.properties
    folder, _ = exported[name]
    datasets = {f.name: pydicom.dcmread(f, stop_before_pixels=True) for f in folder.glob("*.dcm")}
    mpp = float(props["qrx.mpp"])
    first = datasets["level-0.dcm"]
    studies = {ds.StudyInstanceUID for ds in datasets.values()}
    frames_of_reference = {ds.FrameOfReferenceUID for ds in datasets.values()}
    assert len(studies) == 1 and len(frames_of_reference) == 1
    assert len({ds.SOPInstanceUID for ds in datasets.values()}) == len(datasets)
    pyramid = {ds.SeriesInstanceUID for f, ds in datasets.items() if f.startswith("level-")}
    pictures = {ds.SeriesInstanceUID for f, ds in datasets.items() if not f.startswith("level-")}
    assert len(pyramid) == 1 and len(pictures) == 1 and pyramid != pictures
    for fname, ds in datasets.items():
        assert ds.SOPClassUID == WSI_SOP_CLASS and ds.Modality == "SM"
        for uid in (ds.SOPInstanceUID, ds.SeriesInstanceUID, ds.StudyInstanceUID, ds.FrameOfReferenceUID):
            assert re.fullmatch(r"2\.25\.[1-9][0-9]*", uid) and len(uid) <= 64, uid
        assert (ds.PatientID, str(ds.PatientName), ds.AccessionNumber) == ("PID-7", "Doe^Jane", "ACC-1")
        # Type 2 attributes the slide does not know: present and empty.
        for keyword in ("PatientBirthDate", "PatientSex", "ReferringPhysicianName", "StudyID"):
            assert keyword in ds and ds.data_element(keyword).value in ("", None), keyword
        path = ds.OpticalPathSequence[0]
        assert path.IlluminationTypeCodeSequence[0].CodeValue == "111744"
        assert float(path.ObjectiveLensPower) == pytest.approx(float(props["qrx.magnification"]))
        # The profile is dated with the acquisition, not with the export: exported again, the
        # same slide gives the same bytes.
        icc_date = struct.unpack(">6H", path.ICCProfile[24:36])
        assert "%04d%02d%02d%02d%02d%02d" % icc_date == ds.AcquisitionDateTime[:14], fname
        assert ds.ContainerIdentifier == Path(slides[name]).stem
    scanner = {"two_regions": ("unknown", "unknown"), "aperio": ("Aperio", "CPAPERIOCS"),
               "hamamatsu": None}[name]
    if scanner is not None:
        assert (first.Manufacturer, first.DeviceSerialNumber) == scanner
    for n in range(reader.level_count):
        ds = datasets[f"level-{n}.dcm"]
        assert list(ds.ImageType) == (["ORIGINAL", "PRIMARY", "VOLUME", "NONE"] if n == 0 else
                                      ["DERIVED", "PRIMARY", "VOLUME", "RESAMPLED"])
        spacing = ds.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0].PixelSpacing
        assert [float(v) for v in spacing] == pytest.approx([mpp * reader.levels[n].downsample / 1000] * 2, rel=1e-6)
    types = {f: list(ds.ImageType)[2] for f, ds in datasets.items() if not f.startswith("level-")}
    expected = {"overview.dcm": "OVERVIEW", "thumbnail.dcm": "THUMBNAIL"}
    if "label" in reader.associated_images:
        expected["label.dcm"] = "LABEL"
    assert types == expected
    reader.close()


def recorded_scan_time(path):
    """The scan time the slide file records, through the C function QrxGetScanTime (ctypes)."""
    lib = ctypes.CDLL(os.environ["QRX_SDK_LIBRARY"])
    lib.GetQrxReader.restype, lib.GetQrxReader.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
    lib.QrxGetScanTime.restype, lib.QrxGetScanTime.argtypes = ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_char_p]
    lib.DestroyQrxReader.argtypes = [ctypes.c_void_p]
    fp = lib.GetQrxReader(path.encode())
    assert fp
    record = ctypes.create_string_buffer(64)
    assert lib.QrxGetScanTime(fp, record) == 0
    lib.DestroyQrxReader(fp)
    return record.raw[:32].split(b"\0")[0].decode()


@pytest.mark.parametrize("name", ["two_regions", "aperio", "hamamatsu"])
def test_acquisition_is_the_scan_time(name, slides, exported):
    """The scan as the slide's source dated it (TIFF DateTime, Aperio's Date and Time), else the
    scan time the slide file records; never the export's or the file's modification time."""
    with qrx.open_slide(slides[name]) as reader:
        props = dict(reader.properties)  # a slide's properties answer only while it is open
    if "tiff.DateTime" in props:
        want = re.sub(r"\D", "", props["tiff.DateTime"])
    elif "aperio.Date" in props:
        month, day, year = props["aperio.Date"].split("/")
        want = f"20{year}{month}{day}" + props["aperio.Time"].replace(":", "")
    else:
        text = recorded_scan_time(slides[name])
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3}", text), text
        want = re.sub(r"\D", "", text[:19])
    os.utime(slides[name], (0, 0))  # the file's time must not matter
    out = exported[name][0].parent / f"{name}_acquisition"
    done = export(slides[name], out)
    assert done.returncode == 0, done.stderr
    for f in out.glob("*.dcm"):
        ds = pydicom.dcmread(f, stop_before_pixels=True)
        assert (ds.AcquisitionDateTime, ds.StudyDate + ds.StudyTime, ds.ContentDate + ds.ContentTime) == (want,) * 3


@pytest.mark.parametrize("name", ["two_regions", "aperio"])
def test_pictures_pass_through(name, slides, exported):
    reader = qrx.open_slide(slides[name])
    folder, _ = exported[name]
    for fname, picture in {"label.dcm": "label", "overview.dcm": "macro", "thumbnail.dcm": "thumbnail"}.items():
        stored = reader.read_stored_associated_image(picture)
        ds = pydicom.dcmread(folder / fname)
        frame = frames_of(ds)[0]
        assert frame[:len(stored)] == stored and frame[len(stored):] in (b"", b"\0"), fname
        size = Image.open(io.BytesIO(stored)).size
        assert (int(ds.Columns), int(ds.Rows)) == size
    reader.close()


def test_uids_are_stable_and_follow_the_options(slides, work):
    source = slides["two_regions"]
    runs = {}
    for key, extra in {"a": OPTIONS, "b": OPTIONS, "other": ["--patient-id", "PID-8"],
                       "study": [*OPTIONS, "--study-uid", "1.2.826.0.1.3680043.2.1125.1"]}.items():
        out = work / f"uids_{key}"
        done = export(source, out, *extra)
        assert done.returncode == 0, done.stderr
        runs[key] = {f.name: pydicom.dcmread(f, stop_before_pixels=True) for f in out.glob("*.dcm")}
    uids = {k: {f: ds.SOPInstanceUID for f, ds in v.items()} for k, v in runs.items()}
    assert uids["a"] == uids["b"]
    assert set(uids["a"].values()).isdisjoint(uids["other"].values())
    study = lambda k: {ds.StudyInstanceUID for ds in runs[k].values()}  # noqa: E731
    assert study("a") == study("other") and study("study") == {"1.2.826.0.1.3680043.2.1125.1"}


def test_attributes_file_sets_values_and_a_bad_one_leaves_nothing(slides, work):
    attributes = work / "attributes.json"
    attributes.write_text(json.dumps({"StudyID": "S-12", "PatientBirthDate": "19700101",
                                      "ContainerIdentifier": "SLIDE-9", "SpecimenIdentifier": "SP-3"}))
    out = work / "with_attributes"
    done = export(slides["two_regions"], out, "--attributes", str(attributes))
    assert done.returncode == 0, done.stderr
    ds = pydicom.dcmread(out / "level-0.dcm", stop_before_pixels=True)
    assert (ds.StudyID, ds.PatientBirthDate, ds.ContainerIdentifier) == ("S-12", "19700101", "SLIDE-9")
    assert ds.SpecimenDescriptionSequence[0].SpecimenIdentifier == "SP-3"
    assert "SpecimenIdentifier" not in ds
    bad = work / "bad.json"
    bad.write_text(json.dumps({"NoSuchKeyword": "x"}))
    target = work / "refused"
    before = set(os.listdir(work))
    done = export(slides["two_regions"], target, "--attributes", str(bad))
    assert done.returncode == 1 and "NoSuchKeyword" in done.stderr
    assert set(os.listdir(work)) == before  # neither the folder nor a temporary


def test_a_damaged_tile_stops_the_export_or_is_white_with_skip_damaged(slides, work):
    damaged = work / "damaged.qrx"
    shutil.copy(slides["two_regions"], damaged)
    zero_tile_record(str(damaged), 0, 256, 256)  # a whole stored tile: a passed-through frame
    target = work / "damaged_dicom"
    before = set(os.listdir(work))
    done = export(str(damaged), target)
    assert done.returncode == 1 and "(256, 256)" in done.stderr, done.stderr
    assert set(os.listdir(work)) == before
    done = export(str(damaged), target, "--skip-damaged")
    assert done.returncode == 0, done.stderr
    assert "damaged source tile exported as white: level 0 (256, 256)" in done.stderr
    ds = pydicom.dcmread(target / "level-0.dcm")
    frame = frames_of(ds)[frame_positions(ds).index((256, 256))]
    assert np.asarray(Image.open(io.BytesIO(frame)).convert("RGB")).min() >= 250


# ---- a real PACS on loopback ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Orthanc:
    """Orthanc with the DICOMweb and WSI plugins, its configuration and storage in `folder`, HTTP
    on a free loopback port, its DICOM server off."""

    def __init__(self, folder: Path):
        folder.mkdir()
        self.port = free_port()
        config = {"Name": "qrx-test", "StorageDirectory": str(folder / "db"), "IndexDirectory": str(folder / "db"),
                  "HttpPort": self.port, "DicomPort": free_port(), "DicomServerEnabled": False,
                  "RemoteAccessAllowed": False, "AuthenticationEnabled": False, "Plugins": PLUGINS,
                  "DicomWeb": {"Enable": True, "Root": "/dicom-web/"}}
        (folder / "orthanc.json").write_text(json.dumps(config))
        self.log = open(folder / "orthanc.log", "w")
        self.process = subprocess.Popen([ORTHANC, str(folder / "orthanc.json")], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.url = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 30
        while True:
            assert self.process.poll() is None, "Orthanc exited; see " + str(folder / "orthanc.log")
            try:
                self.get("/system")
                return
            except OSError:
                assert time.monotonic() < deadline, "Orthanc did not answer"
                time.sleep(0.1)

    def get(self, path, accept=None):
        request = urllib.request.Request(self.url + path, headers={"Accept": accept} if accept else {})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.headers, answer.read()

    def json(self, path, accept=None):
        return json.loads(self.get(path, accept)[1])

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


@pytest.fixture(scope="module")
def orthanc(work):
    server = Orthanc(work / "orthanc")
    yield server
    server.stop()


def multipart_parts(headers, body):
    message = BytesParser().parsebytes(b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body)
    return [part.get_payload(decode=True) for part in message.get_payload()]


def test_stow_qido_wado_and_the_pyramid(slides, exported, orthanc):
    source = slides["two_regions"]
    done = subprocess.run([QRX, "export", source, orthanc.url + "/dicom-web", "--format", "dicom", *OPTIONS],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "HTTP 200" in done.stdout
    folder, _ = exported["two_regions"]  # the same export as a folder: the same UIDs
    local = {f.name: pydicom.dcmread(f, stop_before_pixels=True) for f in folder.glob("*.dcm")}
    first = local["level-0.dcm"]
    study, series = first.StudyInstanceUID, first.SeriesInstanceUID
    found = orthanc.json("/dicom-web/studies?PatientID=PID-7", "application/dicom+json")
    assert [s["0020000D"]["Value"][0] for s in found] == [study]
    found = orthanc.json(f"/dicom-web/studies/{study}/series", "application/dicom+json")
    assert {s["0020000E"]["Value"][0] for s in found} == {ds.SeriesInstanceUID for ds in local.values()}
    instances = orthanc.json(f"/dicom-web/studies/{study}/series/{series}/instances", "application/dicom+json")
    assert len(instances) == len([f for f in local if f.startswith("level-")])
    reader = qrx.open_slide(source)
    for n in range(reader.level_count):
        ds = pydicom.dcmread(folder / f"level-{n}.dcm")
        kinds, positions = cell_plan(reader, n), frame_positions(ds)
        numbers = [i for i, p in enumerate(positions) if kinds[p] == "pass"][:3]
        for i in numbers:
            headers, body = orthanc.get(
                f"/dicom-web/studies/{study}/series/{series}/instances/{ds.SOPInstanceUID}/frames/{i + 1}",
                f'multipart/related; type="image/jpeg"; transfer-syntax={JPEG_BASELINE}')
            [frame] = multipart_parts(headers, body)
            stored = reader.read_stored_tile(n, *positions[i])
            assert frame[:len(stored)] == stored and frame[len(stored):] in (b"", b"\0"), (n, i)
    lookup = json.loads(urllib.request.urlopen(urllib.request.Request(
        orthanc.url + "/tools/lookup", data=series.encode(), method="POST"), timeout=30).read())
    pyramid = orthanc.json(f"/wsi/pyramids/{lookup[0]['ID']}")
    assert [tuple(s) for s in pyramid["Sizes"]] == [(lv.width, lv.height) for lv in reader.levels]
    assert [tuple(s) for s in pyramid["TilesSizes"]] == [(lv.tile_width, lv.tile_height) for lv in reader.levels]
    reader.close()


def test_stow_reports_the_remote_refusal(slides, orthanc):
    done = subprocess.run([QRX, "export", slides["two_regions"], orthanc.url + "/no-dicom-web-here", "--format",
                           "dicom"], capture_output=True, text=True)
    assert done.returncode == 1
    assert "HTTP 404" in done.stderr, done.stderr


# ---- import: qrx create from a DICOM series ----

def create(source, out, *extra, env=None):
    done = subprocess.run([QRX, "create", str(source), str(out), *extra], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def stored_picture(slide, name):
    return np.asarray(Image.open(io.BytesIO(slide.read_stored_associated_image(name))).convert("RGB")).astype(np.int16)


@pytest.mark.parametrize("name", ["two_regions", "aperio", "hamamatsu"])
def test_round_trip_keeps_level0_tiles(name, slides, exported, work):
    """slide -> DICOM -> qrx create: every level-0 tile the export passed through comes back byte for
    byte; calibration, scanner identity, label and overview are kept."""
    folder, _ = exported[name]
    back = work / f"{name}_back.qrx"
    summary = create(folder, back)
    original, copy = qrx.open_slide(slides[name]), qrx.open_slide(str(back))
    kinds = cell_plan(original, 0)
    passed = [original.tiles(0)[i] for i, t in enumerate(original.tiles(0)) if kinds.get((t.x, t.y)) == "pass"]
    assert passed
    copied = {(t.x, t.y): t for t in copy.tiles(0)}
    for t in passed:
        assert (t.x, t.y) in copied and copied[(t.x, t.y)].width == t.width, (t.x, t.y)
        assert copy.read_stored_tile(0, t.x, t.y) == original.read_stored_tile(0, t.x, t.y), (t.x, t.y)
    assert int(re.search(r"(\d+) passed through", summary).group(1)) >= len(passed)
    assert copy.dimensions == original.dimensions
    for key in ("qrx.mpp", "qrx.magnification", "qrx.scanner.manufacturer", "qrx.scanner.serial"):
        if key in original.properties:
            assert copy.properties.get(key) == original.properties[key], key
    for picture in ("label", "macro"):
        if picture not in original.associated_images:
            continue
        was, now = stored_picture(original, picture), stored_picture(copy, picture)
        assert was.shape == now.shape and np.abs(was - now).mean() <= ENCODED_MEAN_LIMIT, picture
    original.close()
    copy.close()


def test_one_instance_names_its_series(exported, work):
    folder, _ = exported["aperio"]
    one, whole = work / "from_file.qrx", work / "from_folder.qrx"
    create(folder / "level-0.dcm", one)
    create(folder, whole)
    a, b = qrx.open_slide(str(one)), qrx.open_slide(str(whole))
    assert [a.read_stored_tile(0, t.x, t.y) for t in a.tiles(0)] == [b.read_stored_tile(0, t.x, t.y) for t in b.tiles(0)]
    assert set(a.associated_images) == set(b.associated_images)
    a.close()
    b.close()


def test_a_series_of_orthanc_wsi_dicomizer_imports(slides, work):
    """Our TIFF export, made DICOM by Debian's OrthancWSIDicomizer, is read back: the level-0 pixels
    are the original's within one JPEG generation, its frames kept where the container takes them."""
    tif = work / "aperio.tif"
    subprocess.run([QRX, "export", slides["aperio"], str(tif), "--quiet"], check=True, capture_output=True)
    folder = work / "dicomizer"
    folder.mkdir()
    subprocess.run(["OrthancWSIDicomizer", f"--folder={folder}", str(tif)], check=True, capture_output=True)
    original = qrx.open_slide(slides["aperio"])
    # Its pixel spacing is spread from a default extent (row and column differ): no calibration.
    refused = subprocess.run([QRX, "create", str(folder), str(work / "x.qrx"), "--quiet"], capture_output=True,
                             text=True)
    assert refused.returncode == 1 and "no pixel size" in refused.stderr
    back = work / "dicomizer.qrx"
    summary = create(folder, back, "--mag", original.properties["qrx.magnification"], "--mpp",
                     original.properties["qrx.mpp"])
    assert int(re.search(r"(\d+) passed through", summary).group(1)) > 0
    copy = qrx.open_slide(str(back))
    assert copy.dimensions == original.dimensions
    w, h = original.dimensions
    was = level_pixels(original, 0, 0, 0, w, h).astype(np.int16)
    now = level_pixels(copy, 0, 0, 0, w, h).astype(np.int16)
    assert np.abs(was - now).mean() <= ENCODED_MEAN_LIMIT
    original.close()
    copy.close()


def test_create_from_a_dicomweb_series(slides, exported, orthanc, work):
    """qrx create from the series' WADO-RS address: the instances come as stored, so the level-0
    frames the export passed through come back byte for byte, with the label and the overview of
    the series beside it."""
    source = slides["aperio"]
    done = subprocess.run([QRX, "export", source, orthanc.url + "/dicom-web", "--format", "dicom", *OPTIONS],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    folder, _ = exported["aperio"]
    first = pydicom.dcmread(folder / "level-0.dcm", stop_before_pixels=True)
    url = f"{orthanc.url}/dicom-web/studies/{first.StudyInstanceUID}/series/{first.SeriesInstanceUID}"
    back = work / "from_dicomweb.qrx"
    # A temporary folder of its own: the shared /tmp changes under other programs meanwhile.
    scratch = work / "dicomweb_tmp"
    scratch.mkdir()
    create(url, back, env={**os.environ, "TMPDIR": str(scratch)})
    assert list(scratch.iterdir()) == []  # the retrieved copy is gone
    original, copy = qrx.open_slide(source), qrx.open_slide(str(back))
    kinds = cell_plan(original, 0)
    for t in original.tiles(0):
        if kinds.get((t.x, t.y)) == "pass":
            assert copy.read_stored_tile(0, t.x, t.y) == original.read_stored_tile(0, t.x, t.y), (t.x, t.y)
    assert set(copy.associated_images) == {"label", "macro", "thumbnail"}
    assert copy.properties["qrx.mpp"] == original.properties["qrx.mpp"]
    original.close()
    copy.close()


def test_orthanc_viewer_shows_the_slide(slides, orthanc):
    """Orthanc's WSI viewer page, in headless Chromium, draws the pyramid STOWed by qrx export: the
    screenshot holds the slide's stain colours."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    done = subprocess.run([QRX, "export", slides["aperio"], orthanc.url + "/dicom-web", "--format", "dicom",
                           "--patient-id", "VIEW"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    series = re.search(r"series (\S+)", done.stdout).group(1)
    lookup = json.loads(urllib.request.urlopen(urllib.request.Request(
        orthanc.url + "/tools/lookup", data=series.encode(), method="POST"), timeout=30).read())
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1000,800",
                     "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(f"{orthanc.url}/wsi/app/viewer.html?series={lookup[0]['ID']}")
        deadline, share = time.monotonic() + 30, 0.0
        while time.monotonic() < deadline and share < 0.05:
            time.sleep(0.5)
            rgb = np.asarray(Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB"), np.int32)
            r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
            share = float(np.mean((r - g > 30) & (b - g > 15)))  # pink and purple: the stain
        assert share >= 0.05, share
    finally:
        driver.quit()


# ---- focal planes ----

class FocalPlane(ctypes.Structure):
    _fields_ = [("position", ctypes.c_uint32), ("distanceUm", ctypes.c_float)]


class ConfigInfo(ctypes.Structure):
    _fields_ = [("tileWidth", ctypes.c_uint32), ("tileHeight", ctypes.c_uint32), ("imageWidth", ctypes.c_uint32),
                ("imageHeight", ctypes.c_uint32), ("scanRatio", ctypes.c_float), ("downsamplingMode", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8 * 3), ("downsamplingRatio", ctypes.c_float), ("mpp", ctypes.c_float)]


class ImageInfo(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_uint8)), ("dataLen", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


class TileRecord(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("offset", ctypes.c_uint64), ("bytes", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


def sdk():
    lib = ctypes.CDLL(os.environ["QRX_SDK_LIBRARY"])
    lib.GetQrxWriter.restype, lib.GetQrxWriter.argtypes = ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint32]
    lib.GetQrxReader.restype, lib.GetQrxReader.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
    for name in ("DestroyQrxWriter", "DestroyQrxReader"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.QrxSetFocalPlanes.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(FocalPlane)]
    lib.QrxSetScanConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(ConfigInfo)]
    lib.QrxAddRoiInfo.argtypes = [ctypes.c_void_p] + [ctypes.c_uint32] * 4
    lib.QrxWriteImageToPlane.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ImageInfo)]
    lib.QrxFlushFile.argtypes = [ctypes.c_void_p]
    lib.QrxGetPlaneTileRecords.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                           ctypes.POINTER(TileRecord), ctypes.c_uint32,
                                           ctypes.POINTER(ctypes.c_uint32)]
    lib.QrxReadPlaneStoredTile.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                           ctypes.c_uint32, ctypes.POINTER(ImageInfo)]
    lib.QrxDestroyImage.argtypes = [ctypes.POINTER(ImageInfo)]
    return lib


# Five planes, given out of depth order: position -> distance from plane 0 in µm (positive deeper).
PLANES = {0: 0.0, 1: 1.5, 2: 3.0, 3: -1.5, 4: -3.0}
PLANES_AT = {d: p for p, d in PLANES.items()}


def write_plane_slide(path, picture, tile):
    """A slide of len(PLANES) focal planes written through the C interface: plane p is the picture
    blurred by a radius of p pixels (each plane a different focus of one picture)."""
    lib = sdk()
    h, w = picture.shape[:2]
    fp = lib.GetQrxWriter(path.encode(), 2)
    assert fp
    planes = (FocalPlane * len(PLANES))(*[FocalPlane(p, d) for p, d in PLANES.items()])
    assert lib.QrxSetFocalPlanes(fp, len(PLANES), planes) == 0
    config = ConfigInfo(tile, tile, w, h, 40.0, 0, (0, 0, 0), 2.0, 0.25)
    assert lib.QrxSetScanConfig(fp, ctypes.byref(config)) == 0
    assert lib.QrxAddRoiInfo(fp, 0, 0, w, h) == 0
    keep = []
    for position in PLANES:
        image = Image.fromarray(picture).filter(ImageFilter.GaussianBlur(position)) if position else \
            Image.fromarray(picture)
        pixels = np.asarray(image)
        for y in range(0, h, tile):
            for x in range(0, w, tile):
                data = jpeg_of(np.ascontiguousarray(pixels[y:y + tile, x:x + tile]), 85, 2)
                buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
                keep.append(buffer)
                info = ImageInfo(x, y, min(tile, w - x), min(tile, h - y), buffer, len(data), 0)
                assert lib.QrxWriteImageToPlane(fp, position, ctypes.byref(info)) == 0
    assert lib.QrxFlushFile(fp) == 0
    lib.DestroyQrxWriter(fp)


def plane_tiles(path, position, level):
    """{(x, y): stored stream} of one level of one plane, through the C interface."""
    lib = sdk()
    fp = lib.GetQrxReader(path.encode())
    assert fp
    count = ctypes.c_uint32()
    assert lib.QrxGetPlaneTileRecords(fp, position, level, None, 0, ctypes.byref(count)) == 0
    records = (TileRecord * count.value)()
    assert lib.QrxGetPlaneTileRecords(fp, position, level, records, count.value, ctypes.byref(count)) == 0
    tiles = {}
    for r in records:
        info = ImageInfo()
        assert lib.QrxReadPlaneStoredTile(fp, position, level, r.x, r.y, ctypes.byref(info)) == 0
        tiles[(r.x, r.y)] = ctypes.string_at(info.data, info.dataLen)
        lib.QrxDestroyImage(ctypes.byref(info))
    lib.DestroyQrxReader(fp)
    return tiles


def test_focal_planes_export_in_depth_order(work):
    """A 5-plane slide: every level's instance holds all planes, each a full grid, the planes from
    the glass up (the deepest first) with their Z offsets; every frame is its plane's stored tile
    byte for byte; dciodvfy finds no error."""
    path = str(work / "planes.qrx")
    write_plane_slide(path, synthetic_picture(1024, 768, 11), 256)
    out = work / "planes_dicom"
    done = export(path, out, *OPTIONS)
    assert done.returncode == 0, done.stderr
    depth_order = sorted(PLANES, key=lambda p: -PLANES[p])  # deepest (largest distance) first
    want_z = [PLANES[depth_order[0]] - PLANES[p] for p in depth_order]
    files = level_files(out)
    assert files
    for n, f in enumerate(files):
        checked = subprocess.run(["dciodvfy", str(f)], capture_output=True, text=True)
        lines = (checked.stdout + checked.stderr).splitlines()
        errors = [line for line in lines if line.startswith("Error")]
        assert errors == [], (f.name, errors)
        # Nothing beyond the whole-slide image object either (a standard extended SOP class).
        assert not [line for line in lines if "not present in standard" in line], f.name
        ds = pydicom.dcmread(f)
        assert int(ds.TotalPixelMatrixFocalPlanes) == len(PLANES)
        assert ds.DimensionOrganizationType == "TILED_SPARSE"
        cols = -(-int(ds.TotalPixelMatrixColumns) // int(ds.Columns))
        rows = -(-int(ds.TotalPixelMatrixRows) // int(ds.Rows))
        grid = [(c * int(ds.Columns), r * int(ds.Rows)) for r in range(rows) for c in range(cols)]
        frames = frames_of(ds)
        assert len(frames) == len(grid) * len(PLANES) == len(ds.PerFrameFunctionalGroupsSequence)
        z = [float(g.PlanePositionSlideSequence[0].ZOffsetInSlideCoordinateSystem)
             for g in ds.PerFrameFunctionalGroupsSequence]
        assert z == [v for v in want_z for _ in grid]
        for k, position in enumerate(depth_order):
            stored = plane_tiles(path, position, n)
            block = frames[k * len(grid):(k + 1) * len(grid)]
            for frame, (x, y), g in zip(block, grid, ds.PerFrameFunctionalGroupsSequence[k * len(grid):]):
                place = g.PlanePositionSlideSequence[0]
                assert (int(place.ColumnPositionInTotalImagePixelMatrix) - 1,
                        int(place.RowPositionInTotalImagePixelMatrix) - 1) == (x, y)
                want = stored[(x, y)]
                size = Image.open(io.BytesIO(want)).size
                if size == (int(ds.Columns), int(ds.Rows)):  # a whole cell: passed through
                    assert frame[:len(want)] == want and frame[len(want):] in (b"", b"\0"), (n, position, x, y)
                    continue
                # A tile the canvas cuts: encoded once from the plane's pixels, its edge repeated.
                decoded = np.asarray(Image.open(io.BytesIO(frame)).convert("RGB")).astype(np.int16)
                original = np.asarray(Image.open(io.BytesIO(want)).convert("RGB")).astype(np.int16)
                diff = np.abs(decoded[:size[1], :size[0]] - original)
                assert diff.mean() <= ENCODED_MEAN_LIMIT, (n, position, x, y, diff.mean())
        # Planes differ (different blurs): their first frames are not the same stream.
        firsts = {frames[k * len(grid)] for k in range(len(PLANES))}
        assert len(firsts) == len(PLANES), n


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def planes_by_distance(slide):
    return {p.distance_um: p.position for p in slide.focal_planes}


def as_tiled_full(folder, out, planes=None):
    """The series of `folder` with its levels rewritten as TILED_FULL: the frames already come
    plane by plane from the glass up, each plane a full grid in row order, so only the per-frame
    places go; the planes' distances are then Spacing Between Slices (mm), here the 1.5 µm of
    PLANES. `planes` overstates Total Pixel Matrix Focal Planes when given."""
    out.mkdir()
    for f in sorted(folder.glob("*.dcm")):
        ds = pydicom.dcmread(f)
        if "PerFrameFunctionalGroupsSequence" in ds:
            ds.DimensionOrganizationType = "TILED_FULL"
            del ds.PerFrameFunctionalGroupsSequence
            del ds.DimensionIndexSequence
            ds.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0].SpacingBetweenSlices = "0.0015"
            if planes is not None:
                ds.TotalPixelMatrixFocalPlanes = planes
        ds.save_as(out / f.name)
    return out


@pytest.mark.parametrize("form", ["folder", "tiled_full", "tiled_full_overstated", "dicomweb"])
def test_a_focal_plane_series_imports_every_plane(form, work, request):
    """qrx create from the 5-plane series (its folder; rewritten as TILED_FULL, also with a plane
    count far beyond its frames, which must not size anything; its DICOMweb address) keeps every plane at the distance the series states: the middle one along the depth
    is the reference (position 0), the others take positions 1..4 from the top of the section
    down. Each whole level-0 tile is its plane's frame byte for byte, the tiles the picture cuts
    are encoded again from that plane's pixels; verify finds the slide sound."""
    path = str(work / f"planes_in_{form}.qrx")
    width, height, tile = 800, 520, 256  # a 4 x 3 grid of which 3 x 2 tiles are whole
    write_plane_slide(path, synthetic_picture(width, height, 12), tile)
    folder = work / f"planes_in_{form}_dicom"
    done = export(path, folder, *OPTIONS)
    assert done.returncode == 0, done.stderr
    source, env = folder, None
    if form == "tiled_full":
        source = as_tiled_full(folder, work / "planes_in_tiled_full")
    elif form == "tiled_full_overstated":
        source = as_tiled_full(folder, work / "planes_in_overstated", planes=0xFFFFFFFF)
    elif form == "dicomweb":
        server = request.getfixturevalue("orthanc")
        done = subprocess.run([QRX, "export", path, server.url + "/dicom-web", "--format", "dicom", *OPTIONS],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        first = pydicom.dcmread(folder / "level-0.dcm", stop_before_pixels=True)
        source = f"{server.url}/dicom-web/studies/{first.StudyInstanceUID}/series/{first.SeriesInstanceUID}"
        scratch = work / "planes_dicomweb_tmp"
        scratch.mkdir()
        env = {**os.environ, "TMPDIR": str(scratch)}
    back = work / f"planes_back_{form}.qrx"
    summary = json.loads(create(source, back, "--json", env=env))
    if form == "dicomweb":
        assert list(scratch.iterdir()) == []  # the planes' shared copy of the series is gone
    whole = (width // tile) * (height // tile)
    assert summary["focal_planes"] == len(PLANES)
    assert summary["tiles"]["total"] == summary["writer"]["tiles_received"] == 12 * len(PLANES)
    assert summary["tiles"]["passed_through"] == whole * len(PLANES), summary["tiles"]
    checked = subprocess.run([QRX, "verify", str(back)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    original, copy = qrx.open_slide(path), qrx.open_slide(str(back))
    assert sorted(p.distance_um for p in copy.focal_planes) == sorted(PLANES.values())
    top_down = sorted(PLANES.values())  # distances grow deeper
    assert [planes_by_distance(copy)[d] for d in top_down] == [1, 2, 0, 3, 4]
    cut_x, cut_y = width // tile * tile, height // tile * tile
    originals = {d: original.read_region_array((0, 0), 0, (width, height), z=p) for p, d in PLANES.items()}
    for distance, position in planes_by_distance(copy).items():
        want, got = plane_tiles(path, PLANES_AT[distance], 0), plane_tiles(str(back), position, 0)
        assert want.keys() == got.keys()
        for (x, y), stream in want.items():
            if x + tile <= width and y + tile <= height:
                assert got[(x, y)] == stream, (distance, x, y)
        mine = copy.read_region_array((0, 0), 0, (width, height), z=position)
        assert np.array_equal(mine[:cut_y, :cut_x], originals[distance][:cut_y, :cut_x]), distance
        # The cut column went through two encodes (the export's, then this one): close to its own
        # plane, and nearer to it than to any other (neighbouring blurs differ by little).
        edge = {d: psnr(mine[:, cut_x:], pixels[:, cut_x:]) for d, pixels in originals.items()}
        assert edge[distance] > 38 and max(edge, key=edge.get) == distance, (distance, edge)
    original.close()
    copy.close()
