#!/usr/bin/env bash
# Builds the free-threaded CPython 3.13 (no GIL) that the extension module
# targets, from the upstream sources of Debian's python3.13 source package,
# into <repo>/.python-ft. Debian 12 ships no such interpreter.
#
# Safe to run again: does nothing when the interpreter already exists.
# Environment:
#   MERIDEL_PYTHON_FT_PREFIX  install prefix (default: <repo>/.python-ft)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${MERIDEL_PYTHON_FT_PREFIX:-$root/.python-ft}"
interpreter="$prefix/bin/python3.13t"

if [ -x "$interpreter" ] && "$interpreter" -c 'import sys, ssl, sqlite3, ctypes; sys.exit(sys._is_gil_enabled())'; then
  echo "build_python: $interpreter already built"
  exit 0
fi

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive

# The sources come from Debian's next release (trixie); take the mirror that
# this machine already uses rather than naming one here.
have_trixie_src() {
  # deb822 stanzas (blank-line separated) with deb-src among their types and
  # trixie among their suites, or one-line deb-src entries for trixie.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; found = 1 }
         /(^|\n)Types:[^\n]*deb-src/ && /(^|\n)Suites:[^\n]*[[:space:]]trixie([[:space:]]|$)/ { found = 0 }
         END { exit found }' "$f" && return 0
  done
  grep -qsE '^deb-src[[:space:]].*[[:space:]]trixie[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
if ! have_trixie_src; then
  uri=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri="$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources)"
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)"
  fi
  if [ -z "$uri" ]; then
    echo "build_python: no Debian mirror found in the apt configuration" >&2
    exit 1
  fi
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | $sudo_cmd tee /etc/apt/sources.list.d/meridel-trixie-src.sources >/dev/null
fi

$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends \
  dpkg-dev build-essential pkg-config xz-utils \
  libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev \
  libreadline-dev uuid-dev libncurses-dev libgdbm-dev libexpat1-dev

scratch="$(mktemp -d "${TMPDIR:-/tmp}/meridel-python-ft.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
apt-get source --download-only python3.13
orig="$(ls python3.13_*.orig.tar.xz | head -n 1)"
# Upstream sources only: Debian's patches change the install layout.
tar -xf "$orig"
src="$(find . -maxdepth 1 -type d -name 'Python-3.13*' | head -n 1)"
cd "$src"
./configure --disable-gil --prefix="$prefix" --with-ensurepip=install >configure.log 2>&1 ||
  { tail -n 50 configure.log; exit 1; }
make -j"$(nproc)" >make.log 2>&1 || { tail -n 50 make.log; exit 1; }
make install >install.log 2>&1 || { tail -n 50 install.log; exit 1; }

"$interpreter" -c 'import sys; assert not sys._is_gil_enabled(); print("build_python:", sys.version)'
