#!/usr/bin/env bash
# Pictures the main window under Xvfb against the local relay and the agent
# simulator with a few machines, the first-run dialog, the console and the
# files, services and updates windows beside it:
# scripts/screenshot.sh [OUT.png]  (the dialog goes to OUT-welcome.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshot.png}")
cmake --preset default >/dev/null
cmake --build --preset default --target app_screenshot
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb build/default/app_screenshot "$out" "${out%.png}-welcome.png"
echo "screenshots: $out and ${out%.png}-{welcome,console,files,services,updates,tunnels,shell,addmachine,asking,approvals}.png"
