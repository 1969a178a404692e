#!/usr/bin/env bash
# Pictures the account dialogs (welcome, import, export passphrase) under
# Xvfb: scripts/screenshot-portability.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$out"
cmake --preset default >/dev/null
cmake --build --preset default --target portability_screenshot
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb build/default/portability_screenshot "$out"
echo "screenshots: $out/{welcome,import,passphrase}.png"
