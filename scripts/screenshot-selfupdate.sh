#!/usr/bin/env bash
# Pictures the update question and the About box under Xvfb:
# scripts/screenshot-selfupdate.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$out"
cmake --preset default >/dev/null
cmake --build --preset default --target selfupdate_screenshot
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb build/default/selfupdate_screenshot "$out"
echo "screenshots: $out/{update-available,about}.png"
