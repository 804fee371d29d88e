#!/usr/bin/env bash
# Sets up a machine, builds and installs the _zarnet module, and runs the
# example analysis (PLS1 on the diabetes data, PLS3 on the Linnerud data,
# varimax rotation, then the choice of k and confirmatory tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install -q --no-build-isolation .
python3 examples/analysis.py
