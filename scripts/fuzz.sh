#!/usr/bin/env bash
# Seeded fuzz test of the module meridel.vantric, against a build of the
# module (and of the engine inside it) with AddressSanitizer and
# UndefinedBehaviorSanitizer, run by the free-threaded interpreter with the
# sanitizer runtime preloaded. Fails on any signal, sanitizer report or call
# that does not return within the time limit; each failure names its seed and
# the calls that led to it (tests/fuzz/vantric_fuzz.py).
#
# Usage: scripts/fuzz.sh [CALLS [SEED]]
#   CALLS  number of random calls in all (default 20000, as in CI)
#   SEED   seed of the whole run (default 1); a failing batch names its own seed
# Environment: MERIDEL_FUZZ_TIMEOUT (seconds per call, default 60),
#   MERIDEL_FUZZ_JOBS (batches run at once, default 4),
#   MERIDEL_FUZZ_ARGS (further options of the driver, e.g. "--batch 300").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
calls="${1:-20000}"
seed="${2:-1}"
python_ft="$root/.venv-ft/bin/python"
build="$root/build/fuzz"

# Optimised with debug information: the sanitizers stay on, the solver stays fast enough.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIDEL_SANITIZE=ON \
  -DMERIDEL_BUILD_PYTHON=ON -DMERIDEL_BUILD_TESTS=OFF -DMERIDEL_BUILD_EXAMPLES=OFF \
  -DPython_EXECUTABLE="$python_ft" >/dev/null
cmake --build "$build" -j 4 --target vantric

# A package folder holding only the sanitized module, ahead of any installed one.
stage="$build/stage"
rm -rf "$stage" && mkdir -p "$stage/meridel"
module="$(ls "$build"/vantric.*.so)"
ln -s "$module" "$stage/meridel/"

# CPython frees not everything at exit by design: no leak report. Huge
# allocations fail as in a normal build (bad_alloc) instead of aborting.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:handle_segv=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The C++ runtime is preloaded too: the interpreter does not link it, and
# the sanitizer must find the real __cxa_throw at start-up to intercept it.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
export PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}"
# shellcheck disable=SC2086
exec "$python_ft" tests/fuzz/vantric_fuzz.py --calls "$calls" --seed "$seed" --module "$module" \
  --timeout "${MERIDEL_FUZZ_TIMEOUT:-60}" --jobs "${MERIDEL_FUZZ_JOBS:-4}" ${MERIDEL_FUZZ_ARGS:-}
