#!/usr/bin/env bash
# Speed of `qrx export --format dzi` next to libvips publishing the same picture as DeepZoom
# (`vips dzsave`, 256-pixel JPEG tiles at the same quality, no overlap), and next to copying the
# .qrx file with cp, all measured here in the same run (best of 3, files in the page cache).
# Usage: bench/dzi_export_bench.sh BUILD_DIR [SIDE]
set -euo pipefail
build=${1:?build directory}
side=${2:-8192}
qrx="$build/tools/qrx"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/../scripts/make_picture.py" "$side" "$side" "$work/picture.ppm"
"$qrx" create "$work/picture.ppm" "$work/slide.qrx" --mag 40 --mpp 0.25 --quiet >/dev/null
vips copy "$work/picture.ppm" "$work/picture.v" >/dev/null  # vips reads its own format without decoding

best() {  # best of 3 wall-clock seconds of "$@", after removing $work/out*
  local best=
  for _ in 1 2 3; do
    rm -rf "$work"/out*
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "a='$best'; t=$end-$start; print(t if not a else min(float(a), t))")
  done
  echo "$best"
}

ours=$(best "$qrx" export "$work/slide.qrx" "$work/out_dzi" --format dzi --quiet)
counts=$("$qrx" export "$work/slide.qrx" "$work/out_counts" --format dzi --quiet | head -1)
vips=$(best vips dzsave "$work/picture.v" "$work/out_vips" --tile-size 256 --overlap 0 --suffix ".jpeg[Q=90]")
copy=$(best cp "$work/slide.qrx" "$work/out_copy.qrx")
echo "slide ${side} x ${side}: ${counts#*: }"
python3 - "$ours" "$vips" "$copy" <<'PY'
import sys
ours, vips, copy = map(float, sys.argv[1:])
print(f"qrx export --format dzi  {ours:8.3f} s")
print(f"vips dzsave (reference)  {vips:8.3f} s   ratio ours / vips = {ours / vips:.2f}")
print(f"cp of the .qrx file      {copy:8.3f} s   ratio ours / cp   = {ours / copy:.1f}")
PY
