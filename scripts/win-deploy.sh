#!/usr/bin/env bash
# Puts together the folder a Windows user runs the desktop app from:
# tindrell.exe and tindrell-cli.exe (stripped), the Qt DLLs and plugins the
# app loads (the windows platform, the windowsvista style), the MinGW runtime
# DLLs that Qt's DLLs import, and nothing else.
#
#   scripts/win-deploy.sh DIR [BUILD_DIR]
#
# BUILD_DIR is the Windows build (default build/windows, preset "windows");
# Qt comes from build/win-qt/prefix (scripts/win-qt.sh). DIR is emptied
# first. Prints the folder's size.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
if [ $# -lt 1 ]; then
  echo "usage: scripts/win-deploy.sh DIR [BUILD_DIR]" >&2
  exit 2
fi
DIR=$1
BUILD=${2:-$ROOT/build/windows}
QT=${TINDRELL_WIN_QT:-$ROOT/build/win-qt/prefix}
HOST=x86_64-w64-mingw32

for f in "$BUILD/tindrell.exe" "$BUILD/tindrell-cli.exe" "$QT/bin/Qt6Core.dll"; do
  if [ ! -f "$f" ]; then
    echo "win-deploy: no $f (build the windows preset after scripts/win-qt.sh)" >&2
    exit 1
  fi
done

rm -rf "$DIR"
mkdir -p "$DIR/platforms" "$DIR/styles"
strip_to() { $HOST-strip -o "$2" "$1"; }
strip_to "$BUILD/tindrell.exe" "$DIR/tindrell.exe"
strip_to "$BUILD/tindrell-cli.exe" "$DIR/tindrell-cli.exe"
for dll in Qt6Core Qt6Gui Qt6Widgets; do cp "$QT/bin/$dll.dll" "$DIR/"; done
cp "$QT/plugins/platforms/qwindows.dll" "$DIR/platforms/"
cp "$QT/plugins/styles/qwindowsvistastyle.dll" "$DIR/styles/"
# The runtime Debian's cross compiler ships, found as the compiler finds it.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  f=$($HOST-g++-posix -print-file-name=$dll)
  if [ ! -f "$f" ]; then
    echo "win-deploy: the cross compiler has no $dll" >&2
    exit 1
  fi
  # Debian's copies carry their symbols (libstdc++ is 23 MB with them).
  $HOST-strip --strip-unneeded -o "$DIR/$dll" "$f"
done

# Every DLL the programs and plugins import is here or part of Windows.
missing=$(for f in "$DIR"/*.exe "$DIR"/*.dll "$DIR"/platforms/*.dll "$DIR"/styles/*.dll; do
            $HOST-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'
          done | sort -u | while read -r dll; do
            [ -f "$DIR/$dll" ] && continue
            case "${dll,,}" in
              qt6*.dll|lib*.dll) echo "$dll" ;;
            esac
          done)
if [ -n "$missing" ]; then
  echo "win-deploy: imported but not in $DIR: $missing" >&2
  exit 1
fi
echo "win-deploy: $DIR, $(du -sh "$DIR" | cut -f1) ($(find "$DIR" -type f | wc -l) files)"
