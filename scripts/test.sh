#!/usr/bin/env bash
# Sets everything up (idempotent), then runs every test: the native unit tests
# (plain, then under AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer) and the Python tests against the installed package.
set -euo pipefail
# The package build (kept in build/test) also builds the test-only extension,
# which is left uninstalled and loads the installed package's shared library:
# the tests run one copy of the native code, the one installed. It builds the
# native unit tests too, from the very objects of the installed library, so
# the plain unit tests need no build of their own.
VELTO_INSTALL_ARGS=(-C build-dir=build/test -C cmake.define.VELTO_TESTEXT=ON -C cmake.define.VELTO_TESTS=ON)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

export PATH="$VENV/bin:$PATH"
GEN=(-G Ninja)

native_build() { # dir, target, extra cmake args...
  local dir="$1" target="$2"; shift 2
  cmake -S "$ROOT" -B "$ROOT/build/$dir" "${GEN[@]}" -DVELTO_PYTHON=OFF -DVELTO_TESTS=ON "$@" >/dev/null
  cmake --build "$ROOT/build/$dir" --target "$target"
}

log "native unit tests"
ctest --test-dir "$ROOT/build/test" --output-on-failure

log "native unit tests under ASan+UBSan"
native_build asan all -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DVELTO_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$ROOT/build/asan" --output-on-failure

log "native unit tests under TSan"
native_build tsan velto_tsan_tests -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DVELTO_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$ROOT/build/tsan" --output-on-failure -L tsan

log "python tests"
cd "$ROOT"
VELTO_TESTEXT_DIR="$ROOT/build/test/native/py-bindings" "$PY" -m pytest -q tests "$@"
