#!/usr/bin/env bash
# Load benchmark of qrx serve with wrk (scripts/serve_bench.py): stored tiles side by side with
# lighttpd serving our own DeepZoom export of the same slide (tiles/s, p99, ratios, peak memory),
# and computed IIIF regions against the same reads through the C interface.
# Usage: scripts/serve_bench.sh [BUILD_DIR] (default build-release, built when absent).
# QRX_SERVE_BENCH_SIDE: the slide's side in pixels (default 16384); QRX_SERVE_BENCH_SECONDS: each
# wrk run (default 10); QRX_SERVE_BENCH_BEFORE: another build's qrx whose computed IIIF rate is
# printed beside this one's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
if [ ! -x "$build/tools/qrx" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target qrx qrx_sdk
fi
side=${QRX_SERVE_BENCH_SIDE:-16384}
out="$build/serve_bench"
mkdir -p "$out"
slide="$out/bench-$side.qrx"
if [ ! -f "$slide" ]; then
  /usr/bin/python3 scripts/make_picture.py "$side" "$side" "$out/picture.ppm" 5 --dense
  "$build/tools/qrx" create "$out/picture.ppm" "$slide" --mag 40 --mpp 0.25 --regions whole -q
  rm -f "$out/picture.ppm"
fi
# The same stored tiles as plain files, for lighttpd.
if [ ! -f "$out/dzi-$side/bench-$side.dzi" ]; then
  rm -rf "$out/dzi-$side"
  "$build/tools/qrx" export "$slide" "$out/dzi-$side" --format dzi --quiet
fi
/usr/bin/python3 scripts/serve_bench.py "$build/tools/qrx" "$(ls "$build"/libqrx_sdk.so.1)" "$slide" "$out/dzi-$side" \
  "${QRX_SERVE_BENCH_SECONDS:-10}"
