#!/usr/bin/env bash
# The installed library as a user meets it: `cmake --install` into a fresh prefix (not the
# configured one), then a C program built with pkg-config and a CMake project built with
# find_package(qrx_sdk), each run against the installed library alone.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libqrx_sdk.so.1' | head -1)")

cat > "$work/app.c" <<'C'
#include <qrx_sdk.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  /* A missing file is refused with the library's own words. */
  QrxFormatFileObj* fp = NULL;
  const uint32_t code = GetQrxReaderEx("/nonexistent/slide.qrx", &fp);
  printf("%s %08X\n", QrxGetVersion(), code);
  return code != 0 && fp == NULL ? 0 : 1;
}
C
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc "$work/app.c" -o "$work/app_pc" $(pkg-config --cflags --libs qrx_sdk)
LD_LIBRARY_PATH=$libdir "$work/app_pc"

mkdir -p "$work/consumer"
cp "$work/app.c" "$work/consumer/app.c"
cat > "$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(qrx_sdk REQUIRED)
add_executable(app_cmake app.c)
target_link_libraries(app_cmake PRIVATE qrx_sdk::qrx_sdk)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/consumer/build/app_cmake"
# Only the C interface is exported.
if nm -D --defined-only "$libdir/libqrx_sdk.so.1" | awk '$2 == "T" {print $3}' | grep -v -E '^(Qrx|GetQrx|DestroyQrx)' ; then
  echo "symbols other than the C interface are exported" >&2
  exit 1
fi
# With the tool: its man pages and bash completion beside it.
if [ -x "$prefix/bin/qrx" ]; then
  for f in share/man/man1/qrx.1 share/man/man1/qrx-export.1 share/bash-completion/completions/qrx; do
    [ -s "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
  done
fi
echo "installed library: pkg-config and CMake consumers build and run"
