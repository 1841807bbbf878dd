#!/usr/bin/env bash
# Speed of bringing a slide in:
# - `qrx create` of a 16384 x 16384 PPM (in the page cache) with 2 threads at its defaults, next to
#   libvips writing the same picture as a tiled pyramidal JPEG TIFF (`vips tiffsave --tile
#   --pyramid --compression jpeg -Q 70`, 2 threads): megapixels of level 0 per second and the peak
#   resident memory of each; once with the tissue regions found by `qrx create` (its default) and
#   once with the whole picture as one region;
# - from a tiled YCbCr JPEG TIFF with its tiles passed through (tables merged, each checked by our
#   decoder) against the decode-and-encode path (--reencode) on the same file, same tile grid, same
#   threads;
# - the Aperio sample, whose RGB-coded tiles always take the decode-and-encode path.
# Prints seconds (best of 3) and ratios.
# Usage: create_bench.sh [QRX] [SIDE]   (default build-release/tools/qrx, 8192 for the TIFF part)
set -euo pipefail
cd "$(dirname "$0")/.."
qrx=${1:-build-release/tools/qrx}
side=${2:-8192}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Best of three runs: wall seconds, processor seconds (user + system, all threads; steadier on a
# machine shared with other work) and the peak resident memory of the run in MiB.
best() {
  /usr/bin/python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
walls, cpus, peaks = [], [], []
for _ in range(3):
    before = os.times()
    start = time.perf_counter()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{sys.argv[1:]} failed")
    walls.append(time.perf_counter() - start)
    cpus.append(usage.ru_utime + usage.ru_stime)
    peaks.append(usage.ru_maxrss / 1024)
print(f"{min(walls):.3f} {min(cpus):.3f} {max(peaks):.0f}")
PY
}
ratio() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
mps() { /usr/bin/python3 -c "import sys; print(f'{16384 * 16384 / 1e6 / float(sys.argv[1]):.0f}')" "$1"; }

/usr/bin/python3 scripts/make_picture.py 16384 16384 "$work/big.ppm" 7
cat "$work/big.ppm" >/dev/null  # into the page cache
read -r vips_wall vips_cpu vips_rss <<<"$(VIPS_CONCURRENCY=2 best vips tiffsave "$work/big.ppm" "$work/big.tif" \
  --tile --tile-width 256 --tile-height 256 --pyramid --compression jpeg --Q 70)"
rm -f "$work/big.tif"
echo "create 16384x16384 PPM, 2 threads (level-0 megapixels per second; peak RSS):"
printf '  %-45s %s s wall, %s s processor, %s MP/s, %s MiB\n' "vips tiffsave --pyramid jpeg Q70" "$vips_wall" \
  "$vips_cpu" "$(mps "$vips_wall")" "$vips_rss"
# The tool's defaults (tissue regions, 4:4:4), the whole picture, and the whole picture in 4:2:0
# as libvips writes it at this quality.
for options in "--regions auto" "--regions whole" "--regions whole --subsampling 420"; do
  # shellcheck disable=SC2086  # the options are words
  read -r q_wall q_cpu q_rss <<<"$(best "$qrx" create "$work/big.ppm" "$work/big.qrx" --mag 40 --mpp 0.25 \
    --threads 2 $options --quiet)"
  printf '  qrx create %-34s %s s wall, %s s processor, %s MP/s, %s MiB; wall ratio to vips %s\n' "$options" \
    "$q_wall" "$q_cpu" "$(mps "$q_wall")" "$q_rss" "$(ratio "$q_wall" "$vips_wall")"
done
"$qrx" verify "$work/big.qrx" --quick >/dev/null
rm -f "$work/big.ppm" "$work/big.qrx"

/usr/bin/python3 scripts/make_picture.py "$side" "$side" "$work/picture.ppm" 7 --dense
# Quality below 90 keeps libvips' chroma subsampling on, and with it photometric YCbCr.
vips tiffsave "$work/picture.ppm" "$work/slide.tif" --tile --tile-width 256 --tile-height 256 \
  --compression jpeg --Q 85
cat "$work/slide.tif" >/dev/null  # into the page cache



common=(--regions whole --mag 40 --mpp 0.25 --quiet)
read -r copy_wall copy_cpu _ <<<"$(best "$qrx" create "$work/slide.tif" "$work/copy.qrx" "${common[@]}")"
"$qrx" create "$work/slide.tif" "$work/copy.qrx" --regions whole --mag 40 --mpp 0.25 | grep '^tiles:'
read -r enc_wall enc_cpu _ <<<"$(best "$qrx" create "$work/slide.tif" "$work/encode.qrx" "${common[@]}" --reencode)"
"$qrx" verify "$work/copy.qrx" --quick >/dev/null
echo "create ${side}x${side} YCbCr JPEG TIFF, pass-through vs decode-and-encode (--reencode):"
echo "  wall      ${copy_wall} s vs ${enc_wall} s, ratio $(ratio "$copy_wall" "$enc_wall")"
echo "  processor ${copy_cpu} s vs ${enc_cpu} s, ratio $(ratio "$copy_cpu" "$enc_cpu")"

svs=tests/data/slides/cmu-1-small-region.svs
read -r svs_wall svs_cpu _ <<<"$(best "$qrx" create "$svs" "$work/svs.qrx" --quiet)"
"$qrx" create "$svs" "$work/svs.qrx" | grep '^tiles:'
echo "create $(basename "$svs") (RGB-coded tiles, all decoded and encoded): ${svs_wall} s wall, ${svs_cpu} s processor"
