# Sourced by scripts/demo.sh and scripts/test.sh: installs what the build and the
# tests need and builds the package into .venv. Safe to run again: each step
# checks what is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

log() { printf '== %s\n' "$*" >&2; }

apt_packages() {
  local boost_suffix="1.81"
  if [ -f /etc/debian_version ] && [ "$(cut -d. -f1 /etc/debian_version)" != "12" ] \
     && ! grep -q bookworm /etc/debian_version; then
    boost_suffix=""
  fi
  echo "libboost${boost_suffix}-dev libboost-url${boost_suffix}-dev libcurl4-openssl-dev libssl-dev \
        nlohmann-json3-dev libgtest-dev ca-certificates g++ curl iproute2"
}

install_apt() {
  local missing=()
  for p in $(apt_packages); do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

install_venv() {
  local reqs="$ROOT/scripts/requirements-dev.txt"
  local stamp="$VENV/.requirements.sha"
  if [ ! -x "$PY" ]; then
    log "creating $VENV"
    python3 -m venv "$VENV"
  fi
  local want
  want="$(sha256sum "$reqs" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    log "installing Python packages"
    "$PY" -m pip install -q --upgrade pip
    "$PY" -m pip install -q -r "$reqs"
    echo "$want" > "$stamp"
  fi
}

# VELTO_INSTALL_ARGS (an array, optional) adds pip arguments, e.g. the
# settings that make the package build also build the test-only extension.
install_package() {
  log "building and installing velto_agents"
  "$PY" -m pip install -q --no-build-isolation ${VELTO_INSTALL_ARGS[@]+"${VELTO_INSTALL_ARGS[@]}"} "$ROOT"
}

install_apt
install_venv
install_package
