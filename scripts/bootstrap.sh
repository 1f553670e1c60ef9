#!/usr/bin/env bash
# Installs everything the engine and its Python module need on a fresh Debian
# machine. Safe to run again.
#
# Environment:
#   MERIDEL_VENV       environment of the engine's build tools (default: <repo>/.venv)
#   MERIDEL_PYTHON_FT  an existing free-threaded CPython 3.13 interpreter to use
#                      instead of building one into <repo>/.python-ft
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${MERIDEL_VENV:-$root/.venv}"
venv_ft="$root/.venv-ft"

debs=(build-essential cmake ninja-build pkg-config python3-venv
      libeigen3-dev libspdlog-dev libfmt-dev libgtest-dev libsuitesparse-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python="${PYTHON:-python3}"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r "$root/scripts/requirements.txt"
echo "bootstrap: ready ($venv)"

# The module's platform: free-threaded CPython 3.13, and an environment of it
# in which the module is built and tested.
is_free_threaded_313() {
  "$1" -c 'import sys, sysconfig; sys.exit(not (sys.version_info[:2] == (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED")))' \
    2>/dev/null
}
python_ft="${MERIDEL_PYTHON_FT:-}"
if [ -n "$python_ft" ]; then
  if ! is_free_threaded_313 "$python_ft"; then
    echo "bootstrap: MERIDEL_PYTHON_FT=$python_ft is not a free-threaded CPython 3.13" >&2
    exit 1
  fi
else
  bash "$root/scripts/build_python.sh"
  python_ft="$root/.python-ft/bin/python3.13t"
fi
if ! is_free_threaded_313 "$venv_ft/bin/python"; then
  rm -rf "$venv_ft"
  "$python_ft" -m venv "$venv_ft"
fi
"$venv_ft/bin/python" -m pip install -q --upgrade pip
"$venv_ft/bin/python" -m pip install -q -r "$root/scripts/requirements-ft.txt"
echo "bootstrap: ready ($venv_ft, $("$venv_ft/bin/python" -c 'import sys; print(sys.version.split()[0])') without GIL)"
