#!/usr/bin/env bash
# Sets everything up (idempotent) and runs the voice-agent demo on the mock
# backends (no key, no network).
#   bash scripts/demo.sh            the voice-agent demo
#   bash scripts/demo.sh --real     the same on real services (keys: see the README)
#   bash scripts/demo.sh --tour     a tour of the other building blocks
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ "${1:-}" = "--tour" ]; then
  shift
  exec "$PY" "$ROOT/examples/demo.py" "$@"
fi
exec "$PY" "$ROOT/examples/voice_agent.py" "$@"
