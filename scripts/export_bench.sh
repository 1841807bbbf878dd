#!/usr/bin/env bash
# Speed of `qrx export` to a pyramidal TIFF: 16384 x 16384 slides made with `qrx create` from
# scripts/make_picture.py, exported next to two references measured in the same run: copying
# the same .qrx file with cp (both read from the page cache), and libvips writing a tiled JPEG
# pyramid of the same picture. Two pictures: tissue islands on glass (regions of interest where
# the tissue is; where a region's corner is off a level's TIFF grid, that level's tiles are
# decoded and encoded) and dense tissue (one region at the corner: every whole tile passes
# through). Each time is the best of three runs.
# Usage: export_bench.sh [BUILD_DIR]   (default build-release; needs BUILD_DIR/tools/qrx)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
qrx=$build/tools/qrx
side=${QRX_EXPORT_BENCH_SIDE:-16384}
work=$(mktemp -d "${TMPDIR:-/tmp}/qrx_export_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# best_of CMD...: the shortest wall-clock time of three runs, in seconds.
best_of() {
  local best="" start end
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  printf '%.3f' "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for kind in islands dense; do
  flag=()
  [ "$kind" = dense ] && flag=(--dense)
  /usr/bin/python3 scripts/make_picture.py "$side" "$side" "$work/picture.ppm" 1 "${flag[@]}"
  "$qrx" create "$work/picture.ppm" "$work/slide.qrx" --mag 40 --mpp 0.25 --quiet
  cat "$work/slide.qrx" "$work/picture.ppm" >/dev/null  # into the page cache

  copy=$(best_of cp "$work/slide.qrx" "$work/copy.qrx")
  export_s=$(best_of "$qrx" export "$work/slide.qrx" "$work/slide.tif" --quiet)
  vips_s=$(best_of vips tiffsave "$work/picture.ppm" "$work/vips.tif" --tile --pyramid --compression jpeg \
    --tile-width 256 --tile-height 256 --Q 70)
  summary=$("$qrx" export "$work/slide.qrx" "$work/slide.tif" --quiet)

  echo "== qrx export, ${side} x ${side} ${kind} slide ($(stat -c %s "$work/slide.qrx") bytes)"
  echo "${summary#*: }"
  printf 'cp of the .qrx         %8.3f s\n' "$copy"
  printf 'qrx export to TIFF     %8.3f s   %sx the copy (target: at most 2x)\n' "$export_s" "$(ratio "$export_s" "$copy")"
  printf 'vips tiffsave pyramid  %8.3f s   qrx export takes %sx its time\n' "$vips_s" "$(ratio "$export_s" "$vips_s")"
  rm -f "$work"/*.tif "$work"/*.qrx "$work/picture.ppm"
done
