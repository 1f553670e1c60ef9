#!/usr/bin/env bash
# Benchmark against OpenDSS: builds the same feeders in meridel.vantric and in
# OpenDSS (dss-python), solves them with each solver, prints one table of both
# tools' times and ratios and fails if their potentials differ by more than
# 1e-6 pu; then a thread-scaling table. See bench/compare.py, or --help.
#
#   bash scripts/bench.sh                          # 100, 1,000 and 10,000 buses
#   bash scripts/bench.sh --sizes 30000 --solvers newton,sweep
#   bash scripts/bench.sh --smoke --no-build       # CI: agreement at the smallest size
#
# Reinstalls the module from this tree into .venv-ft first (an incremental
# build), unless --no-build is given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build=1
args=()
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    -h | --help) build=0; args+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done

python="$root/.venv/bin/python"
python_ft="$root/.venv-ft/bin/python"
if ! "$python" -c "import dss" 2>/dev/null || [ ! -x "$python_ft" ]; then
  bash scripts/bootstrap.sh
fi
if ((build)) || ! "$python_ft" -c "import meridel.vantric" 2>/dev/null; then
  echo "bench: installing meridel.vantric into .venv-ft" >&2
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
    "$python_ft" -m pip install -q --no-build-isolation --force-reinstall --no-deps .
fi
exec "$python_ft" bench/compare.py --python-opendss "$python" --python-engine "$python_ft" "${args[@]}"
