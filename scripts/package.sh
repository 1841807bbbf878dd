#!/usr/bin/env bash
# Debian packages (CPack) and a Python wheel that bundles the library, from a tree of their own
# configured for /usr (build-package/ unless BUILD_DIR is given):
#   BUILD_DIR/packages/libqrx-sdk1_*.deb libqrx-sdk-dev_*.deb qrx_*.deb python3-qrx_*.deb
#   BUILD_DIR/packages/qrx-*.whl
# Usage: scripts/package.sh [BUILD_DIR]
#        scripts/package.sh --built BUILD_DIR OUT_DIR   packages of a tree already built, as it was
#                                                       configured (the packages test uses this)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--built" ]; then
  build=$(realpath "$2")
  out=$(realpath -m "$3")
else
  build=$(realpath -m "${1:-build-package}")
  out=$build/packages
  # ccache, when present, through CMake's environment variables.
  if command -v ccache >/dev/null; then export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache; fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQRX_REQUIRE_ALL=ON \
    -DQRX_BUILD_TESTS=OFF -DQRX_BUILD_BENCH=OFF -DQRX_PYTHON_INSTALL_DIR=lib/python3/dist-packages >/dev/null
  cmake --build "$build" -j"$(nproc)"
fi
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"

# The wheel: the package of python/ with the library beside its modules (found there first), so
# that `pip install qrx-*.whl` needs nothing else of this project. It still uses the system's
# libjpeg and libcurl, so its platform tag is this machine's (linux_x86_64), not a manylinux one.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/qrx
mkdir -p "$stage"
cp -r python/qrx python/pyproject.toml python/README.md LICENSE "$stage/"
rm -rf "$stage/qrx/__pycache__" "$stage/qrx/_installed.py"
cp "$build/libqrx_sdk.so.1" "$stage/qrx/libqrx_sdk.so.1"
strip --strip-unneeded "$stage/qrx/libqrx_sdk.so.1"
cat >"$stage/setup.py" <<'PY'
# A wheel for this platform (it holds the library), for any Python 3 (the package is pure Python).
from setuptools import setup
from wheel.bdist_wheel import bdist_wheel


class PlatformWheel(bdist_wheel):
    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


setup(cmdclass={"bdist_wheel": PlatformWheel})
PY
/usr/bin/python3 -m pip wheel --no-build-isolation --no-deps --no-index -q -w "$out" "$stage"
echo "packages in $out:"
ls -1 "$out"
