#!/usr/bin/env bash
# Validation against OpenDSS: every case of tests/validation/cases is solved
# by OpenDSS (dss-python, in .venv) and by the installed meridel.vantric (in
# .venv-ft), and every potential and current is compared. Expects the module
# installed in .venv-ft, as scripts/test.sh leaves it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
echo "== validation against OpenDSS =="
MERIDEL_VENV="${MERIDEL_VENV:-$root/.venv}" "$root/.venv-ft/bin/python" -m pytest -p no:cacheprovider tests/validation
