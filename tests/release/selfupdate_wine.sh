#!/usr/bin/env bash
# Self-update on Windows under Wine, from release to release as users get
# them: scripts/release.sh makes versions N and N+1 signed with a build key
# (so both programs trust only that key), N's installer puts N into a folder
# with a non-ASCII name, and the local release host serves the releases'
# own files (the asset under its self-update name, SHA256SUMS and
# SHA256SUMS.sig, through the host's redirect). The installed program finds
# N+1, installs it over its own running file, and the program started next
# is N+1; the update after that sweeps the file N left aside. Where the
# release has the desktop app, N+1 comes through the app's own Help › Check
# for Updates…, on Qt's windows platform under an X server of the test's
# own, its keys typed as a user would (xdotool); the app restarts into N+1. Releases
# whose signature is missing or by another key, and a tampered asset, are
# refused with the installed program untouched.
#
# tindrell-cli.exe's update (the installer code of Check for Updates)
# replaces the desktop app beside it; in a release without the app, the
# command-line program is the release's Windows program and replaces
# itself while it runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/tindrell-selfupdate-test.XXXXXX)
HOSTPID=""
trap '[ -z "$HOSTPID" ] || kill "$HOSTPID" 2>/dev/null || true; wineserver -k 2>/dev/null || true
      [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
. "$ROOT/tests/release/wine-lib.sh"

# A build key for this test only: its public half is built into N and N+1.
KEY=0101010101010101010101010101010101010101010101010101010101010101
OTHER_KEY=0202020202020202020202020202020202020202020202020202020202020202
N=1.0.0 NEXT=1.0.1
ASSET=tindrell-client-gui-windows-amd64.exe
REL=$WORK/releases
t0=$(date +%s)
for v in "$N" "$NEXT"; do
  if ! printf '%s\n' "$KEY" | "$ROOT/scripts/release.sh" --windows-only --allow-dirty --out "$REL/v$v" "$v" \
    >"$WORK/release-$v.log" 2>&1; then
    cat "$WORK/release-$v.log"
    echo "selfupdate test: scripts/release.sh $v failed"
    exit 1
  fi
done
t1=$(date +%s)
echo "selfupdate under Wine (releases $N and $NEXT made in $((t1 - t0)) s):"
expect "the release lists its Windows program under the self-update name" \
  -n "$(grep -E "^[0-9a-f]{64}  $ASSET\$" "$REL/v$NEXT/SHA256SUMS" || true)"
expect "the release carries SHA256SUMS.sig" -s "$REL/v$NEXT/SHA256SUMS.sig"

wine_display
wine_boot
# No window manager: Wine frames and focuses the windows itself.
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# N, from its installer, into a folder named in three scripts.
DIR_W="$LOCALAPPDATA_W\\Programme Ünïcødé ΔΣ 工具\\Tindrell"
SETUP=$REL/v$N/tindrell-$N-windows-amd64-setup.exe
dest_words "$DIR_W"
check "version $N installs into a non-ASCII folder" 0 '' -- "$WINE" "$SETUP" /S "${DEST_WORDS[@]}"
wine_settle
DIR_U=$(unix_path "$DIR_W")
CLI_W="$DIR_W\\tindrell-cli.exe"
# The program the asset replaces: the desktop app where the release has it,
# else the command-line program standing in for it.
TARGET=tindrell-cli.exe
[ -f "$DIR_U/tindrell.exe" ] && TARGET=tindrell.exe
EXE_U="$DIR_U/$TARGET"
expect "the program is there" -f "$EXE_U"
[ -f "$EXE_U" ] || exit 1
# tindrell-cli.exe's update installs over the desktop app beside it. Standing
# in for the app, it names itself relative to the folder it runs in: it
# reads its arguments in the ANSI code page, so an absolute non-ASCII path
# would not survive the command line. Everything after that (the program's
# own path, the folder, the renames) goes through the wide Windows calls.
update() {
  if [ "$TARGET" = tindrell.exe ]; then
    "$WINE" "$CLI_W" update
  else
    (cd "$DIR_U" && "$WINE" "$CLI_W" update --exe tindrell-cli.exe)
  fi
}
# Which version the program in place is: the command-line program says so
# itself; the desktop app's version resource does.
installed_version() {
  if [ "$TARGET" = tindrell.exe ]; then
    strings -el "$EXE_U" | grep -A1 -x ProductVersion | tail -n 1
  else
    "$WINE" "$CLI_W" update --check 2>&1 | tr -d '\r' | sed -nE 's/^Tindrell is up to date \((.*)\)\.$/\1/p; s/.*\(you have (.*)\)\.$/\1/p'
  fi
}

node "$ROOT/tests/selfupdate/releases.mjs" --folder "$REL" >"$WORK/host.out" 2>"$WORK/host.err" &
HOSTPID=$!
for _ in $(seq 1 100); do grep -q '^listening ' "$WORK/host.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^listening //p' "$WORK/host.out")
[ -n "$PORT" ] || { echo "  FAIL the release host did not start:"; cat "$WORK/host.err"; exit 1; }
export TINDRELL_RELEASE_API=http://127.0.0.1:$PORT/api TINDRELL_RELEASE_DOWNLOAD=http://127.0.0.1:$PORT/dl
export TINDRELL_RELEASE_REPO=test/folder
publish() { echo "$1" >"$REL/latest"; }
asked() { grep -c '^latest ' "$WORK/host.err" || true; }

# The desktop app as the user starts it, with an account already (so its
# main window opens, not the welcome one) and a relay where nothing
# listens; `app` is its id.
APP_STATE_W=$(winepath -w "$WORK/app-state")
start_app() {  # start_app OUT
  TINDRELL_CLIENT_STATE_DIR=$APP_STATE_W TINDRELL_RELAYS=ws://127.0.0.1:9 "$WINE" "$DIR_W\\tindrell.exe" >"$WORK/$1" 2>&1 &
  app=$!
}
MAIN_TITLE="Tindrell — 0 machines"
# window_gone TITLE: waits up to 30 s until no window has that title.
window_gone() {
  for _ in $(seq 1 300); do
    xwininfo -root -tree 2>/dev/null | grep -qF " \"$1\": (" || return 0
    sleep 0.1
  done
  return 1
}
# ended PID: waits up to 30 s for the process; its exit code in CODE.
ended() {
  CODE=""
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then kill "$1" 2>/dev/null || true; CODE=running; return 1; fi
  CODE=0
  wait "$1" || CODE=$?
}
# type_into TITLE KEYS...: the keys, once the window with that title has
# the keyboard focus (up to 30 s), so none goes to the window before it.
type_into() {
  local title=$1 id=""
  shift
  for _ in $(seq 1 300); do
    id=$(xwininfo -root -tree 2>/dev/null | grep -F " \"$title\": (" | awk '{print $1; exit}')
    [ -n "$id" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$((id))" ] && break
    sleep 0.1
  done
  xdotool key "$@"
}
# gui_update: Help (Alt+H) › Check for Updates… (U) in the running app,
# Yes (Return, the box's default) to install, OK (Return) once installed;
# then the app restarts itself.
gui_update() {
  type_into "$MAIN_TITLE" alt+h u
  if ! wait_window "Update available" 600; then
    bad "the desktop app offered no update:"; xwininfo -root -tree 2>/dev/null | grep '"' | sed 's/^/       /'; return 1
  fi
  ok "the desktop app offers the update (\"Update available\")"
  type_into "Update available" Return
  if ! wait_window "Update" 1200; then
    bad "the desktop app did not say the update is installed:"; xwininfo -root -tree 2>/dev/null | grep '"' | sed 's/^/       /'
    return 1
  fi
  ok "the desktop app says it is installed and restarts (\"Update\")"
  type_into Update Return
}
old_files() { (cd "$DIR_U" && ls -1 | grep -F "$TARGET.old-" || true); }

publish "v$N"
v=$(installed_version)
expect "the installed program is $N (got \"$v\")" "$v" = "$N"

# ---- N -> N+1 ---------------------------------------------------------------
publish "v$NEXT"
check "N finds N+1" 0 "^Version v$NEXT is available \\(you have $N\\)\\." -- "$WINE" "$CLI_W" update --check
if [ "$TARGET" = tindrell.exe ]; then
  "$WINE" "$CLI_W" --state-dir "$APP_STATE_W" whoami >/dev/null 2>&1
  start_app app-n.out
  if wait_window "$MAIN_TITLE"; then
    ok "N's desktop app opens its main window"
    before_asked=$(asked)
    if gui_update; then
      expect "the app asked the release host" "$(asked)" -gt "$before_asked"
      ended "$app"
      expect "N's app ends once it has started N+1 (exit code $CODE)" "$CODE" = 0
      # Only N+1's window now: N's went with it.
      if wait_window "$MAIN_TITLE"; then ok "the restarted app opens its main window"; else bad "the restarted app showed no main window"; fi
      # Wine names a window's X class after the program file it runs from:
      # tindrell.exe, where N's windows would now say tindrell.exe.old-….
      prog=$(xwininfo -root -tree 2>/dev/null | grep -F " \"$MAIN_TITLE\": (" | sed -nE 's/.*": \("([^"]*)".*/\1/p' | head -n 1)
      expect "the restarted app runs from tindrell.exe (its window's program: \"$prog\")" "$prog" = tindrell.exe
    fi
  else
    bad "N's desktop app showed no main window:"; sed 's/^/       /' "$WORK/app-n.out"
  fi
else
  check "N installs N+1 over $TARGET, its own running file" 0 "^Tindrell v$NEXT is installed at " -- update
fi
if cmp -s "$REL/v$NEXT/$ASSET" "$EXE_U"; then ok "the program's file is N+1's asset"; else bad "the program's file is not N+1's asset"; fi
first_old=$(old_files)
expect "N stays beside it under one .old- name (got: $(echo $first_old))" "$(printf '%s\n' "$first_old" | grep -c .)" = 1
if [ -n "$first_old" ] && cmp -s "$REL/v$N/$ASSET" "$DIR_U/$first_old"; then ok "the .old- file is N"; else bad "the .old- file is not N"; fi
v=$(installed_version)
expect "the program in place now is N+1 (got \"$v\")" "$v" = "$NEXT"
if [ "$TARGET" = tindrell.exe ]; then
  # The program that runs now is N+1: asked again with N+1 the newest, it
  # is up to date, where N would offer N+1 once more.
  before_asked=$(asked)
  type_into "$MAIN_TITLE" alt+h u
  if wait_window "Check for Updates" 600 && [ "$(asked)" -gt "$before_asked" ]; then
    ok "the restarted app is up to date with N+1 (\"Check for Updates\")"
  else
    bad "the restarted app did not answer that it is up to date:"; xwininfo -root -tree 2>/dev/null | grep '"' | sed 's/^/       /'
  fi
  type_into "Check for Updates" Return
  "$WINE" taskkill /im tindrell.exe >/dev/null 2>&1 || true
  if window_gone "$MAIN_TITLE"; then
    ok "N+1's app closes when asked"
    wine_settle
  else
    bad "N+1's app did not close when asked"
    wineserver -k 2>/dev/null || true
  fi
fi

# ---- refused releases leave N+1 in place ------------------------------------
before=$(sha256sum <"$EXE_U")
mk_release() { rm -rf "$REL/$1"; cp -r "$REL/v$NEXT" "$REL/$1"; }
mk_release v1.0.7
rm "$REL/v1.0.7/SHA256SUMS.sig"
publish v1.0.7
check "a release without SHA256SUMS.sig is refused" 1 'SHA256SUMS\.sig.*signed releases only' -- update
mk_release v1.0.8
# Signed by another key with the same signing code.
printf '%s\n' "$OTHER_KEY" | "$WINE" "$CLI_W" sign-release "$(winepath -w "$REL/v1.0.8/SHA256SUMS")" >/dev/null 2>&1
publish v1.0.8
check "a release signed by another key is refused" 1 'not signed by this build.s release key' -- update
mk_release v1.0.9
printf 'tampered' >>"$REL/v1.0.9/$ASSET"
publish v1.0.9
check "an asset that does not match SHA256SUMS is refused" 1 "checksum mismatch for $ASSET at v1\\.0\\.9" -- update
expect "the refused releases left the program alone" "$(sha256sum <"$EXE_U")" = "$before"
expect "and wrote nothing beside it" "$(old_files)" = "$first_old"

# ---- the next update sweeps what the last one left --------------------------
mk_release v1.0.10
publish v1.0.10
check "the next update installs" 0 "^Tindrell v1\\.0\\.10 is installed at " -- update
expect "N's old file is swept" ! -e "$DIR_U/$first_old"
expect "one .old- file, the one this update left" "$(old_files | grep -c .)" = 1
leftovers=$(cd "$DIR_U" && ls -1A | grep -E '^\.tindrell-update-' || true)
expect "no temporary file is left behind" -z "$leftovers"

# The uninstaller takes the update's leftovers with it.
check "uninstall after the updates" 0 '' -- "$WINE" "$DIR_W\\uninstall.exe" /S
wine_settle
expect "the folder is gone" ! -e "$DIR_U"

if [ "$fail" != 0 ]; then
  echo "selfupdate test: FAILED"
  exit 1
fi
echo "selfupdate test: passed"
