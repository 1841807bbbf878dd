#!/usr/bin/env bash
# Builds Release and runs every benchmark; each prints its ratio against the reference.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF -DQRX_REQUIRE_ALL=ON >/dev/null
cmake --build build-release -j"$(nproc)"
for b in build-release/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
echo "== dzi_export_bench.sh"
bash scripts/dzi_export_bench.sh build-release
echo "== python/bench/bench_read.py (the Python package against the C interface)"
/usr/bin/python3 python/bench/bench_read.py --library build-release/libqrx_sdk.so.1
echo "== python/bench/bench_read_region.py (OpenSlide's read_region: ours against read_region_array and openslide-python)"
/usr/bin/python3 python/bench/bench_read_region.py --library build-release/libqrx_sdk.so.1 --tool build-release/tools/qrx
echo "== python/bench/bench_torch.py (DataLoader with 2 workers: PatchDataset against openslide-python)"
/usr/bin/python3 python/bench/bench_torch.py --library build-release/libqrx_sdk.so.1 --tool build-release/tools/qrx
# Bringing a slide in: JPEG tiles passed through against decoding and encoding them.
bash scripts/create_bench.sh build-release/tools/qrx
echo "== qrx export"
bash scripts/export_bench.sh build-release
echo "== qrx export --format dicom (against cp and OrthancWSIDicomizer)"
bash scripts/dicom_export_bench.sh build-release
echo "== qrx serve (wrk load: pass-through tiles, computed IIIF regions against the C interface)"
bash scripts/serve_bench.sh build-release
echo "== slides at URLs (lighttpd + 20 ms per request: round trips of opening, parallel regions against the network floor)"
bash scripts/url_bench.sh build-release
