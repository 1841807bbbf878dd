#!/usr/bin/env bash
# The library-only build as README.md gives it, on a machine with only the library's own build
# dependencies: the packages of the tool, the tests and the benchmarks are hidden (their CMake
# packages disabled, their pkg-config files left out of the search path, the viewer's npm packages
# absent from the copied sources). README's commands must build, install and use the library; a
# plain configure must succeed and say what it left out; the same hidden machine with
# QRX_REQUIRE_ALL=ON (the CI's configure) must stop, naming what is missing.
# Usage: check_library_only.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/src"
# The tracked sources only: no build trees, no web/node_modules.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && xargs -0 tar cf -) | tar xf - -C "$work/src"
else
  tar cf - -C "$src" --exclude='./build*' --exclude=./web/node_modules --exclude=./.git . | tar xf - -C "$work/src"
fi
test ! -e "$work/src/web/node_modules"

# pkg-config sees every installed .pc file except those of the tool and the benchmarks.
pcdir=$work/pkgconfig
mkdir -p "$pcdir"
IFS=: read -r -a pcpath <<<"$(pkg-config --variable pc_path pkg-config)"
for d in "${pcpath[@]}"; do
  [ -d "$d" ] || continue
  for pc in "$d"/*.pc; do
    [ -e "$pc" ] || continue
    case $(basename "$pc") in
      openslide.pc | libmicrohttpd.pc | lcms2.pc | libtiff-4.pc | libpng*.pc | libjpeg.pc | gtest*.pc | gmock*.pc | benchmark*.pc) ;;
      *) [ -e "$pcdir/$(basename "$pc")" ] || ln -s "$pc" "$pcdir/" ;;
    esac
  done
done
export PKG_CONFIG_LIBDIR=$pcdir
unset PKG_CONFIG_PATH
# The CMake packages are hidden by a toolchain file given through the environment, so that the
# commands run exactly as README.md writes them.
cat >"$work/hide.cmake" <<'CM'
foreach(p JPEG GTest benchmark PNG TIFF DCMTK OpenSSL)
  set(CMAKE_DISABLE_FIND_PACKAGE_${p} ON)
endforeach()
CM
export CMAKE_TOOLCHAIN_FILE=$work/hide.cmake
# ccache, when present, through CMake's own environment variables.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cd "$work/src"
export HOME=$work

# README.md's "Building only the library", its marked blocks as written: the build, the install
# into $HOME/qrx-sdk, a C program built with the installed pkg-config file.
/usr/bin/python3 - "$work/src/README.md" "$work/readme.sh" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
section = text.split("\n## Building only the library\n", 1)[1].split("\n## ", 1)[0]
script = []
for m in re.finditer(r"^<!-- (run|file: ([\w./-]+)) -->\n```\w*\n(.*?)^```$", section, re.M | re.S):
    if m[2]:
        script.append(f"cat > {m[2]} <<'QRX_EXAMPLE_FILE'\n{m[3]}QRX_EXAMPLE_FILE")
    else:
        script.append(m[3])
assert len(script) >= 3, script
open(sys.argv[2], "w").write("\n".join(script))
PY
bash -e -o pipefail "$work/readme.sh" >"$work/readme.log" 2>&1 || { cat "$work/readme.log"; exit 1; }
grep -q "^libqrx_sdk $(sed -n 's/^project(qrx_sdk VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)$" "$work/readme.log" ||
  { cat "$work/readme.log"; exit 1; }
for f in include/qrx_sdk.h lib/libqrx_sdk.so.1 lib/pkgconfig/qrx_sdk.pc lib/cmake/qrx_sdk/qrx_sdkConfig.cmake; do
  [ -e "$HOME/qrx-sdk/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# The plain configure on the same machine: the library alone, each part left out with its note.
cmake -S . -B build >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build build -j2 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
fail=0
for note in "the qrx tool and its tests left out: missing the viewer's OpenSeadragon" "OpenSlide (libopenslide-dev)" \
            "libjpeg (libjpeg-dev)" "libmicrohttpd (libmicrohttpd-dev)" "DCMTK (libdcmtk-dev)" \
            "tests left out: libjpeg is not installed" "benchmarks left out: libjpeg is not installed"; do
  grep -qF -- "$note" "$work/configure.log" || { echo "configure did not say: $note" >&2; fail=1; }
done
[ -e build/libqrx_sdk.so.1 ] || { echo "the library was not built" >&2; fail=1; }
for f in build/tools/qrx build/tests; do
  [ ! -e "$f" ] || { echo "left-out part present: $f" >&2; fail=1; }
done
[ "$fail" = 0 ] || { cat "$work/configure.log"; exit 1; }

# The CI's configure on the same machine stops and names what is missing.
if cmake -S . -B build-ci -DQRX_REQUIRE_ALL=ON >"$work/ci.log" 2>&1; then
  echo "QRX_REQUIRE_ALL=ON configured without the tool's dependencies" >&2
  exit 1
fi
# (CMake wraps the error's text: compared with its lines joined.)
joined=$(tr -s ' \n' ' ' <"$work/ci.log")
grep -qF "the qrx tool and its tests cannot be built: missing the viewer's OpenSeadragon" <<<"$joined" ||
  { cat "$work/ci.log"; exit 1; }
rm -rf "$work"
echo "library-only build: README's commands built, installed and used the library; the plain configure left out the rest with notes; QRX_REQUIRE_ALL=ON refused"
