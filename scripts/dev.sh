#!/usr/bin/env bash
# Developer loop: builds the extension, its shared library and the test-only
# extension in build/dev (nothing is installed) and runs pytest against that
# build. Both modules load the one libvelto_native.so of that build.
#   bash scripts/dev.sh [pytest arguments...]
# Needs the virtual environment that scripts/test.sh or scripts/demo.sh made;
# VELTO_PY names another interpreter, VELTO_DEV_BUILD another build folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${VELTO_PY:-$ROOT/.venv/bin/python}"
BUILD="${VELTO_DEV_BUILD:-$ROOT/build/dev}"
export PATH="$(dirname "$PY"):$PATH"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_PYTHON=ON \
  -DVELTO_TESTEXT=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" --target _native _velto_testext
PKG="$BUILD/pkg/velto_agents"
mkdir -p "$PKG"
ln -sf "$ROOT/python/velto_agents/__init__.py" "$PKG/__init__.py"
for so in "$BUILD"/native/py-bindings/_native*.so "$BUILD"/native/py-bindings/libvelto_native.so; do
  ln -sf "$so" "$PKG/"
done
cd "$ROOT"
PYTHONPATH="$BUILD/pkg" VELTO_TESTEXT_DIR="$BUILD/native/py-bindings" "$PY" -m pytest "$@"
