#!/usr/bin/env bash
# Speed of bringing a slide in: `qrx create` from a tiled YCbCr JPEG TIFF with its tiles passed
# through (tables merged, each checked by our decoder) against the decode-and-encode path
# (--reencode) on the same file, same tile grid, same threads. Prints seconds (best of 3) and the
# ratio; then the Aperio sample, whose RGB-coded tiles always take the decode-and-encode path.
# Usage: create_bench.sh [QRX] [SIDE]   (default build-release/tools/qrx, 8192)
set -euo pipefail
cd "$(dirname "$0")/.."
qrx=${1:-build-release/tools/qrx}
side=${2:-8192}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 scripts/make_picture.py "$side" "$side" "$work/picture.ppm" 7 --dense
# Quality below 90 keeps libvips' chroma subsampling on, and with it photometric YCbCr.
vips tiffsave "$work/picture.ppm" "$work/slide.tif" --tile --tile-width 256 --tile-height 256 \
  --compression jpeg --Q 85
cat "$work/slide.tif" >/dev/null  # into the page cache

# Best of three runs: wall seconds and processor seconds (user + system, all threads), the
# latter steadier on a machine shared with other work.
best() {
  /usr/bin/python3 - "$@" <<'PY'
import os, subprocess, sys, time
walls, cpus = [], []
for _ in range(3):
    before = os.times()
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    walls.append(time.perf_counter() - start)
    after = os.times()
    cpus.append(after.children_user - before.children_user + after.children_system - before.children_system)
print(f"{min(walls):.3f} {min(cpus):.3f}")
PY
}

common=(--regions whole --mag 40 --mpp 0.25 --quiet)
read -r copy_wall copy_cpu <<<"$(best "$qrx" create "$work/slide.tif" "$work/copy.qrx" "${common[@]}")"
"$qrx" create "$work/slide.tif" "$work/copy.qrx" --regions whole --mag 40 --mpp 0.25 | grep '^tiles:'
read -r enc_wall enc_cpu <<<"$(best "$qrx" create "$work/slide.tif" "$work/encode.qrx" "${common[@]}" --reencode)"
"$qrx" verify "$work/copy.qrx" --quick >/dev/null
ratio() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
echo "create ${side}x${side} YCbCr JPEG TIFF, pass-through vs decode-and-encode (--reencode):"
echo "  wall      ${copy_wall} s vs ${enc_wall} s, ratio $(ratio "$copy_wall" "$enc_wall")"
echo "  processor ${copy_cpu} s vs ${enc_cpu} s, ratio $(ratio "$copy_cpu" "$enc_cpu")"

svs=tests/data/slides/cmu-1-small-region.svs
read -r svs_wall svs_cpu <<<"$(best "$qrx" create "$svs" "$work/svs.qrx" --quiet)"
"$qrx" create "$svs" "$work/svs.qrx" | grep '^tiles:'
echo "create $(basename "$svs") (RGB-coded tiles, all decoded and encoded): ${svs_wall} s wall, ${svs_cpu} s processor"
