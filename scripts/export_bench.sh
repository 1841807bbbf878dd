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

# best_of OUT CMD...: "WALL CPU" in seconds, each the least of three runs (other load on a shared
# machine only ever slows a run down; the processor time, user + system, is the steadier figure).
# OUT, the file CMD writes, is removed before each run: every run makes a new file.
best_of() {
  local out=$1 best_wall="" best_cpu="" t TIMEFORMAT='%R %U %S'
  shift
  for _ in 1 2 3; do
    rm -f "$out"
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
    read -r best_wall best_cpu < <(awk -v t="$t" -v bw="$best_wall" -v bc="$best_cpu" 'BEGIN {
      split(t, f, " "); w = f[1]; c = f[2] + f[3]
      printf "%s %s\n", (bw == "" || w < bw) ? w : bw, (bc == "" || c < bc) ? c : bc }')
  done
  echo "$best_wall $best_cpu"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

for kind in islands dense; do
  flag=()
  [ "$kind" = dense ] && flag=(--dense)
  /usr/bin/python3 scripts/make_picture.py "$side" "$side" "$work/picture.ppm" 1 "${flag[@]}"
  "$qrx" create "$work/picture.ppm" "$work/slide.qrx" --mag 40 --mpp 0.25 --quiet
  cat "$work/slide.qrx" "$work/picture.ppm" >/dev/null  # into the page cache

  read -r copy copy_cpu < <(best_of "$work/copy.qrx" cp "$work/slide.qrx" "$work/copy.qrx")
  read -r export_s export_cpu < <(best_of "$work/slide.tif" "$qrx" export "$work/slide.qrx" "$work/slide.tif" --quiet)
  read -r vips_s vips_cpu < <(best_of "$work/vips.tif" vips tiffsave "$work/picture.ppm" "$work/vips.tif" --tile --pyramid \
    --compression jpeg --tile-width 256 --tile-height 256 --Q 70)
  summary=$("$qrx" export "$work/slide.qrx" "$work/slide.tif" --quiet)

  echo "== qrx export, ${side} x ${side} ${kind} slide ($(stat -c %s "$work/slide.qrx") bytes)"
  echo "${summary#*: }"
  printf '%-22s %8s %8s\n' "" "wall s" "cpu s"
  printf '%-22s %8.3f %8.3f\n' "cp of the .qrx" "$copy" "$copy_cpu"
  printf '%-22s %8.3f %8.3f   %sx the copy (processor time %sx; target: at most 2x)\n' "qrx export to TIFF" \
    "$export_s" "$export_cpu" "$(ratio "$export_s" "$copy")" "$(ratio "$export_cpu" "$copy_cpu")"
  printf '%-22s %8.3f %8.3f   qrx export takes %sx its time (processor time %sx)\n' "vips tiffsave pyramid" \
    "$vips_s" "$vips_cpu" "$(ratio "$export_s" "$vips_s")" "$(ratio "$export_cpu" "$vips_cpu")"
  rm -f "$work"/*.tif "$work"/*.qrx "$work/picture.ppm"
done
