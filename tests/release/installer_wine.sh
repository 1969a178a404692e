#!/usr/bin/env bash
# The Windows installer under Wine, silently (/S), as a user without
# administrator rights would run it:
#   installer_wine.sh BUILD_DIR
# builds the installer of the deployable folder of the Windows build in
# BUILD_DIR (scripts/win-deploy.sh, when the build has the desktop app; else
# tindrell-cli.exe with a plugin in a subfolder, as Qt's are), installs it
# into %LOCALAPPDATA%\Programs\Tindrell, starts the installed command-line
# program and the installed desktop app (on Qt's windows platform, as
# shipped, under an X server of the test's own) until its main window shows,
# closes that window as a user would, and uninstalls it; then installs into a folder the user chose
# that holds a file of their own, which the uninstaller must leave alone.
set -euo pipefail
BUILD=$(realpath "$1")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/tindrell-installer-test.XXXXXX)
trap 'wineserver -k 2>/dev/null || true; [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
. "$ROOT/tests/release/wine-lib.sh"

STAGE=$WORK/stage
if [ -f "$BUILD/tindrell.exe" ]; then
  "$ROOT/scripts/win-deploy.sh" "$STAGE" "$BUILD" >/dev/null
  PROGRAM=tindrell.exe
else
  mkdir -p "$STAGE/platforms"
  x86_64-w64-mingw32-strip -o "$STAGE/tindrell-cli.exe" "$BUILD/tindrell-cli.exe"
  printf 'plugin\n' >"$STAGE/platforms/qwindows.dll"
  PROGRAM=tindrell-cli.exe
fi
"$ROOT/packaging/windows/make-installer.sh" "$STAGE" "$PROGRAM" 1.2.3-rc1 "$WORK/tindrell-1.2.3-rc1-windows-amd64-setup.exe" >/dev/null
SETUP=$WORK/tindrell-1.2.3-rc1-windows-amd64-setup.exe
[ "$PROGRAM" != tindrell.exe ] || wine_display
wine_boot
echo "installer under Wine ($LOCALAPPDATA_W):"

# ---- the default folder -----------------------------------------------------
check "silent install" 0 '' -- "$WINE" "$SETUP" /S
wine_settle
DIR_W="$LOCALAPPDATA_W\\Programs\\Tindrell"
DIR_U=$(unix_path "$DIR_W")
expect "$PROGRAM is in %LOCALAPPDATA%\\Programs\\Tindrell" -f "$DIR_U/$PROGRAM"
# Every staged file, subfolders kept, and beside them only the uninstaller.
if diff -r -x uninstall.exe "$STAGE" "$DIR_U" >"$WORK/diff" 2>&1; then ok "the installed folder is the deployable folder ($(find "$STAGE" -type f | wc -l) files)"; else bad "the installed folder differs from the deployable folder:"; sed 's/^/       /' "$WORK/diff"; fi
expect "the plugin keeps its subfolder" -f "$DIR_U/platforms/qwindows.dll"
expect "an uninstaller beside it" -f "$DIR_U/uninstall.exe"
expect "a Start-menu entry" -f "$STARTMENU_U/Tindrell.lnk"
lnk=$(strings -el "$STARTMENU_U/Tindrell.lnk" 2>/dev/null; strings "$STARTMENU_U/Tindrell.lnk" 2>/dev/null)
if printf '%s' "$lnk" | grep -qiF "$PROGRAM"; then ok "the Start-menu entry starts $PROGRAM"; else bad "the Start-menu entry does not name $PROGRAM"; fi
v=$(reg_value "$UNINSTALL_KEY" DisplayVersion)
expect "the installed-apps entry names the version (got \"$v\")" "$v" = 1.2.3-rc1
loc=$(reg_value "$UNINSTALL_KEY" InstallLocation)
expect "the installed-apps entry names the folder (got \"$loc\")" "$loc" = "$DIR_W"
check "the installed program starts" 0 '^usage: tindrell-cli' -- "$WINE" "$DIR_W\\tindrell-cli.exe" help
if [ "$PROGRAM" = tindrell.exe ]; then
  # The desktop app from the installed folder alone: its Qt DLLs and
  # plugins are the installer's. An account made beforehand takes it past
  # the welcome window to the main one; its relay is a local port where
  # nothing listens.
  export TINDRELL_CLIENT_STATE_DIR=$(winepath -w "$WORK/state") TINDRELL_RELAYS=ws://127.0.0.1:9
  "$WINE" "$DIR_W\\tindrell-cli.exe" whoami >/dev/null 2>&1
  "$WINE" "$DIR_W\\tindrell.exe" >"$WORK/app.out" 2>&1 &
  app=$!
  if wait_window "Tindrell — 0 machines"; then
    ok "the installed desktop app opens its main window"
    # taskkill without /F asks the program's windows to close (WM_CLOSE),
    # as the window's close button does.
    check "closing the main window is asked of the program" 0 '' -- "$WINE" taskkill /im tindrell.exe
  else
    bad "the installed desktop app showed no main window:"
    sed 's/^/       /' "$WORK/app.out"
    xwininfo -root -tree 2>/dev/null | grep '"' | sed 's/^/       /'
    kill "$app" 2>/dev/null || true
  fi
  for _ in $(seq 1 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app" 2>/dev/null; then
    bad "the desktop app was still running 30 s after its window was closed"
    kill "$app" 2>/dev/null || true
  fi
  code=0
  wait "$app" || code=$?
  expect "the desktop app ends with exit code 0 once its window is closed (got $code)" "$code" = 0
  unset TINDRELL_CLIENT_STATE_DIR TINDRELL_RELAYS
fi

# What an update leaves beside the program goes with it.
: >"$DIR_U/tindrell-cli.exe.old-kz3m1x"
: >"$DIR_U/tindrell-cli.exe.old"
check "silent uninstall" 0 '' -- "$WINE" "$DIR_W\\uninstall.exe" /S
wine_settle
expect "the folder is gone, update leftovers and all" ! -e "$DIR_U"
expect "the Start-menu entry is gone" ! -e "$STARTMENU_U/Tindrell.lnk"
v=$(reg_value "$UNINSTALL_KEY" DisplayName)
expect "the installed-apps entry is gone" -z "$v"

# ---- a folder of the user's choosing, with a file of theirs -----------------
OWN_W="$LOCALAPPDATA_W\\My Tools"
OWN_U="$LOCALAPPDATA_U/My Tools"
dest_words "$OWN_W"
mkdir -p "$OWN_U"
printf 'mine\n' >"$OWN_U/notes.txt"
check "silent install into a chosen folder (/D)" 0 '' -- "$WINE" "$SETUP" /S "${DEST_WORDS[@]}"
wine_settle
expect "the program is in the chosen folder" -f "$OWN_U/$PROGRAM"
check "the program starts from there" 0 '^usage: tindrell-cli' -- "$WINE" "$OWN_W\\tindrell-cli.exe" help
check "silent uninstall from the chosen folder" 0 '' -- "$WINE" "$OWN_W\\uninstall.exe" /S
wine_settle
left=$(cd "$OWN_U" && find . -mindepth 1 ! -name notes.txt | sort)
expect "the uninstaller removed its own files and folders (left: $(echo $left))" -z "$left"
expect "the user's own file and folder stay" -f "$OWN_U/notes.txt"

if [ "$fail" != 0 ]; then
  echo "installer test: FAILED"
  exit 1
fi
echo "installer test: passed"
