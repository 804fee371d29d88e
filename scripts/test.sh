#!/usr/bin/env bash
# Sets up a machine and runs every test suite of zarnet:
#   0. the include rules between core, bind and py (scripts/check_layering.py),
#   1. the C++ core and binding suites (Release build),
#   2. the same suites, and the Python suite against a sanitizer build of the
#      module, under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the Python suite against the module installed by `pip install .`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

python3 scripts/check_layering.py

JOBS=${JOBS:-$(nproc)}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNET_BUILD_TESTS=ON >/dev/null
cmake --build build/release -j "$JOBS"
(cd build/release && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARNET_SANITIZE=ON -DZARNET_BUILD_TESTS=ON \
  -DZARNET_BUILD_PYTHON=ON >/dev/null
cmake --build build/asan -j "$JOBS"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$JOBS")
BUILD=build/asan JOBS="$JOBS" ZARNET_BUILD_TESTS=ON bash scripts/pytest_asan.sh

# Reuses the Release objects built above, so the module is not compiled twice.
python3 -m pip install -q --no-build-isolation --config-settings=build-dir=build/release .
python3 -m pytest -q tests
