#!/usr/bin/env bash
# Developer loop: builds the extension, its shared library and the test-only
# extension in build/dev (nothing is installed) and runs pytest against that
# build. Both modules load the one libvelto_native.so of that build.
#   bash scripts/dev.sh [pytest arguments...]
# Needs the virtual environment that scripts/test.sh or scripts/demo.sh made;
# VELTO_PY names another interpreter, VELTO_DEV_BUILD another build folder.
# VELTO_DEV_SHOW_TOOLS=1 prints the cmake and ninja the build would use and
# stops there.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${VELTO_PY:-$ROOT/.venv/bin/python}"
BUILD="${VELTO_DEV_BUILD:-$ROOT/build/dev}"

if [ ! -x "$PY" ]; then
  echo "scripts/dev.sh: no interpreter at $PY: run scripts/test.sh or scripts/demo.sh once to set up" \
    "$ROOT/.venv, or set VELTO_PY" >&2
  exit 1
fi

# The build tools: cmake (as new as CMakeLists.txt asks) and ninja, from the
# set-up's .venv, else from the folder of VELTO_PY (another virtual
# environment). Never whatever comes first on PATH: the folder of a system
# interpreter holds the system's cmake, often too old.
CMAKE_MIN="$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
tools_fit() { # folder: holds ninja and a cmake of at least CMAKE_MIN
  [ -x "$1/cmake" ] && [ -x "$1/ninja" ] || return 1
  local have want
  have="$("$1/cmake" --version 2>/dev/null | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p')"
  [ -n "$have" ] || return 1
  want="$(printf '%s\n%s\n' "$CMAKE_MIN" "$have" | sort -V | head -n1)"
  [ "$want" = "$CMAKE_MIN" ]
}
TOOLS=""
for dir in "$ROOT/.venv/bin" "$(dirname "$PY")"; do
  if tools_fit "$dir"; then
    TOOLS="$dir"
    break
  fi
done
if [ -z "$TOOLS" ]; then
  {
    echo "scripts/dev.sh: needs cmake $CMAKE_MIN or newer and ninja, in $ROOT/.venv/bin or in the folder of VELTO_PY;"
    for dir in "$ROOT/.venv/bin" "$(dirname "$PY")"; do
      if [ -x "$dir/cmake" ]; then
        echo "  $dir: $("$dir/cmake" --version 2>/dev/null | head -n1 || true)$([ -x "$dir/ninja" ] || echo ", no ninja")"
      else
        echo "  $dir: no cmake"
      fi
    done
    echo "run scripts/test.sh or scripts/demo.sh once to set up $ROOT/.venv, or set VELTO_PY to the python" \
      "of a virtual environment with cmake and ninja (pip install cmake ninja)"
  } >&2
  exit 1
fi
if [ "${VELTO_DEV_SHOW_TOOLS:-}" = 1 ]; then
  echo "cmake: $TOOLS/cmake"
  echo "ninja: $TOOLS/ninja"
  exit 0
fi

"$TOOLS/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$TOOLS/ninja" -DCMAKE_BUILD_TYPE=Release \
  -DVELTO_PYTHON=ON -DVELTO_TESTEXT=ON -DPython_EXECUTABLE="$PY" >/dev/null
"$TOOLS/cmake" --build "$BUILD" --target _native _velto_testext
PKG="$BUILD/pkg/velto_agents"
mkdir -p "$PKG"
ln -sf "$ROOT/python/velto_agents/__init__.py" "$PKG/__init__.py"
for so in "$BUILD"/native/py-bindings/_native*.so "$BUILD"/native/py-bindings/libvelto_native.so; do
  ln -sf "$so" "$PKG/"
done
cd "$ROOT"
PYTHONPATH="$BUILD/pkg" VELTO_TESTEXT_DIR="$BUILD/native/py-bindings" "$PY" -m pytest "$@"
