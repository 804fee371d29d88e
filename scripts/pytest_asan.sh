#!/usr/bin/env bash
# Runs the Python test suite against an AddressSanitizer + UndefinedBehavior-
# Sanitizer build of the extension module (the interpreter itself is not
# instrumented, so the sanitizer runtimes are preloaded).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/asan-py}
JOBS=${JOBS:-4}
PY=${PYTHON:-python3}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARNET_SANITIZE=ON \
  -DZARNET_BUILD_PYTHON=ON -DZARNET_BUILD_TESTS=${ZARNET_BUILD_TESTS:-OFF} -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target _zarnet

CXX_BIN=${CXX:-g++}
ASAN_LIB=$("$CXX_BIN" -print-file-name=libasan.so)
UBSAN_LIB=$("$CXX_BIN" -print-file-name=libubsan.so)

# PYTHONMALLOC=malloc lets the sanitizer see the interpreter's own blocks, so
# an overrun of a host object is caught too. Leak checks are off: the
# interpreter keeps many allocations until exit by design.
env LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$BUILD/py" \
  "$PY" -m pytest -q -p no:cacheprovider tests "$@"
