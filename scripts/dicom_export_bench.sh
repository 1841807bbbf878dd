#!/usr/bin/env bash
# Speed of `qrx export --format dicom`: 16384 x 16384 slides made with `qrx create` from
# scripts/make_picture.py (tissue islands on glass, and dense tissue), exported to a folder of
# DICOM files next to references measured in the same run: copying the same .qrx file with cp
# (both read from the page cache), the same copy followed by `sync -f` (the export makes its
# folder durable before it renames it into place, which cp alone does not: this is the fair
# reference, and the target of at most 2x is measured against it), and Debian's
# OrthancWSIDicomizer converting our TIFF export of the same slide into a DICOM folder (the way a
# slide reached a PACS before). Each time is the best of three runs.
# Usage: dicom_export_bench.sh [BUILD_DIR]   (default build-release; needs BUILD_DIR/tools/qrx)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
qrx=$build/tools/qrx
side=${QRX_EXPORT_BENCH_SIDE:-16384}
threads=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/qrx_dicom_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# best_of OUT CMD...: "WALL CPU" in seconds, each the least of three runs. OUT (a file or a
# folder, which CMD writes) is removed before each run.
best_of() {
  local out=$1 best_wall="" best_cpu="" t TIMEFORMAT='%R %U %S'
  shift
  for _ in 1 2 3; do
    rm -rf "$out"
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
    read -r best_wall best_cpu < <(awk -v t="$t" -v bw="$best_wall" -v bc="$best_cpu" 'BEGIN {
      split(t, f, " "); w = f[1]; c = f[2] + f[3]
      printf "%s %s\n", (bw == "" || w < bw) ? w : bw, (bc == "" || c < bc) ? c : bc }')
  done
  echo "$best_wall $best_cpu"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
dicomizer() {  # the TIFF export made DICOM by Orthanc's converter, into a new folder
  mkdir -p "$work/dicomizer" && OrthancWSIDicomizer --threads="$threads" --folder="$work/dicomizer" "$work/slide.tif"
}

for kind in islands dense; do
  flag=()
  [ "$kind" = dense ] && flag=(--dense)
  /usr/bin/python3 scripts/make_picture.py "$side" "$side" "$work/picture.ppm" 1 "${flag[@]}"
  "$qrx" create "$work/picture.ppm" "$work/slide.qrx" --mag 40 --mpp 0.25 --quiet
  rm -f "$work/picture.ppm"
  "$qrx" export "$work/slide.qrx" "$work/slide.tif" --quiet
  cat "$work/slide.qrx" "$work/slide.tif" >/dev/null  # into the page cache

  read -r copy copy_cpu < <(best_of "$work/copy.qrx" cp "$work/slide.qrx" "$work/copy.qrx")
  read -r synced synced_cpu < <(best_of "$work/copy.qrx" sh -c 'cp "$1" "$2" && sync -f "$2"' sh "$work/slide.qrx" \
    "$work/copy.qrx")
  read -r export_s export_cpu < <(best_of "$work/dicom" "$qrx" export "$work/slide.qrx" "$work/dicom" --format dicom --quiet)
  read -r orthanc_s orthanc_cpu < <(best_of "$work/dicomizer" dicomizer)
  summary=$("$qrx" export "$work/slide.qrx" "$work/dicom2" --format dicom --quiet)

  echo "== qrx export --format dicom, ${side} x ${side} ${kind} slide ($(stat -c %s "$work/slide.qrx") bytes)"
  echo "${summary#*: }"
  printf '%-32s %8s %8s\n' "" "wall s" "cpu s"
  printf '%-32s %8.3f %8.3f\n' "cp of the .qrx" "$copy" "$copy_cpu"
  printf '%-32s %8.3f %8.3f\n' "cp + sync -f of the .qrx" "$synced" "$synced_cpu"
  printf '%-32s %8.3f %8.3f   %sx the durable copy (target: at most 2x), %sx cp alone (processor time %sx)\n' \
    "qrx export to DICOM" "$export_s" "$export_cpu" "$(ratio "$export_s" "$synced")" "$(ratio "$export_s" "$copy")" \
    "$(ratio "$export_cpu" "$copy_cpu")"
  printf '%-32s %8.3f %8.3f   qrx export takes %sx its time (processor time %sx; target: below 1x)\n' \
    "OrthancWSIDicomizer of the TIFF" "$orthanc_s" "$orthanc_cpu" "$(ratio "$export_s" "$orthanc_s")" \
    "$(ratio "$export_cpu" "$orthanc_cpu")"
  rm -rf "$work"/*.tif "$work"/*.qrx "$work"/dicom*
done
