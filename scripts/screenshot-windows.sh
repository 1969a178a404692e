#!/usr/bin/env bash
# Pictures the Windows build with Qt's real windows platform under Wine and
# Xvfb: the main window, the console after a command and the add-machine
# dialog, against the local relay and the agent simulator (outside Wine).
# The pictures come from a copy of the deployable folder
# (scripts/win-deploy.sh), so they also show that it runs as shipped; and
# tindrell.exe from that folder must open its first-run window.
#
#   scripts/screenshot-windows.sh [OUTBASE]   (default build/windows/shot)
#   -> OUTBASE-main.png, -console.png, -addmachine.png, -screen.png
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
out=$(realpath -m "${1:-build/windows/shot}")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
HOST=x86_64-w64-mingw32
WIN_SCRIPT=screenshot-windows
. "$ROOT/scripts/lib/win-cache.sh"
# Wine's own fonts: without them in the prefix text falls back to a serif
# face and the caption buttons show letters.
need_packages wine wine64 xvfb x11-utils fonts-wine

scripts/win-deps.sh >/dev/null
scripts/win-qt.sh >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target tindrell tindrell-cli screenshot_windows

. scripts/lib/wine-work.sh
wine_work tindrell-winshot

# The X server first: a prefix first started without a display shows black
# windows afterwards.
for n in $(seq 90 140); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break; done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY=":$n"
for _ in $(seq 1 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
wineboot -i >/dev/null 2>&1
wineserver -p 600 >/dev/null 2>&1 || true
# No window manager here: Wine draws the frames itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# Wine has none of the fixed-width faces Windows ships (the pairing code
# asks for Consolas, the console for Courier New through its style hint):
# Debian's DejaVu Sans Mono stands in for both, or the code shows blank.
cp /usr/share/fonts/truetype/dejavu/DejaVuSansMono*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
for face in Consolas "Courier New"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "DejaVu Sans Mono" /f >/dev/null 2>&1
done

APPDIR=$WORK/Tindrell
scripts/win-deploy.sh "$APPDIR"
cp build/win-qt/prefix/bin/Qt6Test.dll build/windows/screenshot_windows.exe "$APPDIR/"

node tests/app/peerhost.mjs >"$WORK/peerhost.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^peerhost listening' "$WORK/peerhost.out" 2>/dev/null && break; sleep 0.1; done
export TINDRELL_PEER_HOST=$(sed -n 's/^peerhost listening //p' "$WORK/peerhost.out")
[ -n "$TINDRELL_PEER_HOST" ] || { echo "screenshot-windows: the peer host did not start" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
wine "$APPDIR/screenshot_windows.exe" "$(winepath -w "$out")"

# The shipped program itself: a first run opens the welcome window.
export TINDRELL_CLIENT_STATE_DIR=$(winepath -w "$WORK/state")
wine "$APPDIR/tindrell.exe" >"$WORK/tindrell.out" 2>&1 &
app=$!
seen=""
for _ in $(seq 1 150); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Welcome to Tindrell"'; then seen=1; break; fi
  sleep 0.1
done
kill "$app" 2>/dev/null || true
wineserver -k 2>/dev/null || true
if [ -z "$seen" ]; then
  echo "screenshot-windows: tindrell.exe from the deployable folder showed no welcome window" >&2
  exit 1
fi
echo "screenshot-windows: tindrell.exe opened its welcome window"
echo "screenshots: $out-{main,console,addmachine,screen}.png"
