#!/usr/bin/env bash
# Bootstraps a fresh machine, builds the engine and runs the example load flow,
# then the same load flow through the Python module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$root/.venv/bin/python"
cmake --build build/release -j "$(nproc)" --target load_flow
./build/release/examples/load_flow

CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" "$root/.venv-ft/bin/python" -m pip install -q --no-build-isolation \
  --force-reinstall --no-deps .
"$root/.venv-ft/bin/python" examples/load_flow.py
