#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 30).
# Seeds come from fuzz/corpus/<target>/ when present; new findings stay in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
for bin in build-fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  t=$secs
  case "$name" in container_file_fuzz | reader_pixels_fuzz) t=$((secs * 2)) ;; esac
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  # The pixel and tile reads take the container files of the container target as seeds.
  [ "$name" = "reader_pixels_fuzz" ] && seeds+=("fuzz/corpus/container_file_fuzz")
  echo "-- $name for ${t}s"
  "$bin" -max_total_time="$t" -rss_limit_mb=4096 -timeout=20 -print_final_stats=0 "$work" "${seeds[@]}" \
    > "build-fuzz/$name.log" 2>&1 || { tail -n 60 "build-fuzz/$name.log"; exit 1; }
  grep -E "^#[0-9]+ +DONE" "build-fuzz/$name.log" || tail -n 2 "build-fuzz/$name.log"
done
