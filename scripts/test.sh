#!/usr/bin/env bash
# Bootstraps a fresh machine, then builds and runs every test:
# the engine tests in a release build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Python module's tests on the
# free-threaded interpreter.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh
python="$root/.venv/bin/python"
python_ft="$root/.venv-ft/bin/python"
jobs="$(nproc)"

echo "== engine tests (release) =="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$python"
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== engine tests (address and undefined-behaviour sanitizers) =="
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMERIDEL_SANITIZE=ON -DPython3_EXECUTABLE="$python"
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Python module meridel.vantric (free-threaded CPython) =="
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$python_ft" -m pip install -q --no-build-isolation --force-reinstall --no-deps .
# pytest fails on a failing test and also when it collects none (exit code 5).
"$python_ft" -m pytest -p no:cacheprovider tests/python
bash scripts/validate.sh
bash scripts/bench.sh --smoke --no-build
bash scripts/fuzz.sh
bash scripts/wheel.sh
