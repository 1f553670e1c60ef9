#!/usr/bin/env bash
# Benchmark against OpenDSS (dss-python) and power-grid-model: builds the same
# networks in the three tools, solves them with each solver, prints one table
# of times and ratios and fails if the potentials differ by more than 1e-6 pu;
# then the IEEE European LV feeder's day, then a thread-scaling table. See
# bench/compare.py, or --help.
#
#   bash scripts/bench.sh                          # 100, 1,000, 10,000 buses, 1,000 earthed; the day
#   bash scripts/bench.sh --sizes 30000 --solvers newton,sweep --european-lv none
#   bash scripts/bench.sh --smoke --no-build       # CI: agreement on small networks, five minutes of the day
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
if ! "$python" -c "import dss, power_grid_model" 2>/dev/null || [ ! -x "$python_ft" ]; then
  bash scripts/bootstrap.sh
fi
if ((build)) || ! "$python_ft" -c "import meridel.vantric" 2>/dev/null; then
  echo "bench: installing meridel.vantric into .venv-ft" >&2
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
    "$python_ft" -m pip install -q --no-build-isolation --force-reinstall --no-deps .
fi
exec "$python_ft" bench/compare.py --python-opendss "$python" --python-engine "$python_ft" "${args[@]}"
