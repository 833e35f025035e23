#!/usr/bin/env bash
# Sets everything up (idempotent) and runs the demo with mock backends.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$PY" "$ROOT/examples/demo.py" "$@"
