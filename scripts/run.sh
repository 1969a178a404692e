#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop application.
# With --demo it runs against a local relay and a simulated machine instead
# of the public relays (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ "${1:-}" = "--demo" ]; then
  shift
  exec scripts/demo.sh "$@"
fi
exec build/default/tindrell "$@"
