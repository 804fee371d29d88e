#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing zarnet.
# Safe to run again: it installs only what is missing.
set -euo pipefail

DEB_PACKAGES=(build-essential cmake ninja-build libeigen3-dev libtbb-dev libgtest-dev
              libgmock-dev libbenchmark-dev nlohmann-json3-dev libexpected-dev python3-dev)
PY_PACKAGES=(numpy scikit-build-core pytest scikit-learn)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
py_missing=()
for p in "${PY_PACKAGES[@]}"; do
  mod=${p//-/_}
  [ "$p" = scikit-learn ] && mod=sklearn
  if ! "$PY" -c "import ${mod}" >/dev/null 2>&1; then py_missing+=("$p"); fi
done
if ((${#py_missing[@]})); then
  "$PY" -m pip install -q "${py_missing[@]}"
fi
