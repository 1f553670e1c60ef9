#!/usr/bin/env bash
# Bootstraps the machine, then runs the chosen test stages (all of them, in
# the order below, when none is named; CI runs them all). --help lists them.
#
#   bash scripts/test.sh                       # everything, as CI does
#   bash scripts/test.sh engine python         # the release engine tests, then the module's tests
#   bash scripts/test.sh asan                  # one sanitizer build
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# name|what it runs, in the order of a full run.
stages=(
  "engine|engine tests in a release build (ctest)"
  "asan|engine tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  "tsan|engine tests under ThreadSanitizer"
  "python|the module meridel.vantric installed into .venv-ft, then its tests (pytest tests/python)"
  "validation|every case of tests/validation solved by this engine and by OpenDSS (scripts/validate.sh)"
  "bench-smoke|the benchmark's smoke run: agreement of the tools on small networks (scripts/bench.sh --smoke)"
  "fuzz|seeded fuzz test of the module built with the sanitizers (scripts/fuzz.sh)"
  "wheel|the wheel's build and checks (scripts/wheel.sh)"
)
# Names that stand for several stages.
declare -A groups=([sanitizers]="asan tsan")

usage() {
  echo "usage: bash scripts/test.sh [STAGE...]"
  echo
  echo "Runs the bootstrap, then the named stages in the order given (all of them, in"
  echo "this order, when none is named). Stages:"
  local entry
  for entry in "${stages[@]}"; do
    printf '  %-12s %s\n' "${entry%%|*}" "${entry#*|}"
  done
  printf '  %-12s %s\n' sanitizers "asan, then tsan"
}

known() {
  local entry
  for entry in "${stages[@]}"; do
    [ "${entry%%|*}" = "$1" ] && return 0
  done
  return 1
}

chosen=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
  esac
  if [ -n "${groups[$arg]:-}" ]; then
    read -r -a members <<<"${groups[$arg]}"
    chosen+=("${members[@]}")
  elif known "$arg"; then
    chosen+=("$arg")
  else
    echo "test.sh: unknown stage '$arg'" >&2
    usage >&2
    exit 2
  fi
done
if ((${#chosen[@]} == 0)); then
  for entry in "${stages[@]}"; do
    chosen+=("${entry%%|*}")
  done
fi

bash scripts/bootstrap.sh
python="$root/.venv/bin/python"
python_ft="$root/.venv-ft/bin/python"
jobs="${MERIDEL_JOBS:-$(nproc)}"

# The stages that use the installed module get it from this tree, once per run.
module_installed=0
install_module() {
  if ((module_installed == 0)); then
    echo "== installing meridel.vantric into .venv-ft =="
    CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$python_ft" -m pip install -q --no-build-isolation --force-reinstall --no-deps .
    module_installed=1
  fi
}

# build DIR, then ctest in it; extra arguments are CMake definitions.
engine_tests() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE="$python" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

stage_engine() {
  echo "== engine tests (release) =="
  engine_tests build/release -DCMAKE_BUILD_TYPE=Release
}

stage_asan() {
  echo "== engine tests (address and undefined-behaviour sanitizers) =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    engine_tests build/sanitize -DCMAKE_BUILD_TYPE=Debug -DMERIDEL_SANITIZE=ON
}

stage_tsan() {
  echo "== engine tests (thread sanitizer) =="
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    engine_tests build/thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIDEL_SANITIZE_THREAD=ON
}

stage_python() {
  install_module
  echo "== Python module meridel.vantric (free-threaded CPython) =="
  # pytest fails on a failing test and also when it collects none (exit code 5).
  "$python_ft" -m pytest -p no:cacheprovider tests/python
}

stage_validation() {
  install_module
  bash scripts/validate.sh
}

stage_bench-smoke() {
  install_module
  bash scripts/bench.sh --smoke --no-build
}

stage_fuzz() {
  bash scripts/fuzz.sh
}

stage_wheel() {
  bash scripts/wheel.sh
}

for stage in "${chosen[@]}"; do
  "stage_$stage"
done
