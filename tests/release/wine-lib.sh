# Shared by the release tests under Wine: a fresh Wine prefix of the test's
# own (so that waiting for its server waits for exactly this test's
# programs, the uninstaller's copy of itself included), the user's folders
# in it, and checks that print one line each and count failures.
# Source it with WORK set to the test's temporary folder.

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Unicode folder names reach the Windows side through the locale.
export LC_ALL=C.UTF-8
export WINEPREFIX=$WORK/wineprefix
WINE=$(command -v wine64 || command -v wine)
fail=0

wine_boot() {
  "$WINE" wineboot -i >/dev/null 2>&1
  # %LOCALAPPDATA% as Windows and as this side name it.
  LOCALAPPDATA_W=$("$WINE" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
  STARTMENU_W=$("$WINE" cmd /c 'echo %APPDATA%\Microsoft\Windows\Start Menu\Programs' 2>/dev/null | tr -d '\r')
  LOCALAPPDATA_U=$(unix_path "$LOCALAPPDATA_W")
  STARTMENU_U=$(unix_path "$STARTMENU_W")
  [ -d "$LOCALAPPDATA_U" ] || { echo "  FAIL the Wine prefix has no %LOCALAPPDATA% ($LOCALAPPDATA_W)"; exit 1; }
}

unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }

# Waits until every program of this prefix has exited (the uninstaller
# runs on from a copy of itself after the first one returns).
wine_settle() { wineserver -w; }

ok() { echo "  ok   $1"; }
bad() {
  echo "  FAIL $1"
  fail=1
}
# check NAME WANT-EXIT-CODE PATTERN -- command...: the command's exit code
# and that its output matches the pattern.
check() {
  local name=$1 want=$2 pattern=$3
  shift 4
  local out code=0
  out=$("$@" 2>&1) || code=$?
  out=$(printf '%s' "$out" | tr -d '\r')
  if [ "$code" = "$want" ] && { [ -z "$pattern" ] || printf '%s' "$out" | grep -Eq -- "$pattern"; }; then
    ok "$name"
  else
    bad "$name (exit $code, wanted $want; output must match /$pattern/):"
    printf '%s\n' "$out" | sed 's/^/       /'
  fi
}
# expect NAME test-arguments...: a shell test.
expect() {
  local name=$1
  shift
  if test "$@"; then ok "$name"; else bad "$name"; fi
}

# The installer's /D=FOLDER as Windows users type it: unquoted, even with
# spaces, and last (NSIS takes the rest of its command line as the folder).
# Wine quotes an argument that holds spaces, so the words go one by one.
dest_words() { read -r -a DEST_WORDS <<<"/D=$1"; }

reg_value() {  # reg_value KEY NAME: the value's data, empty when absent
  { "$WINE" reg query "$1" /v "$2" 2>/dev/null || true; } | tr -d '\r' | sed -nE "s/^ +$2 +REG_[A-Z_]+ +(.*)$/\\1/p"
}
UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tindrell'

# wine_display: an X server of the test's own (Xvfb) as DISPLAY, for the
# installed desktop app on Qt's windows platform, as a user starts it. Call
# it before wine_boot: a prefix first started without a display shows black
# windows afterwards. Its id is in XVFB_PID for the test's clean-up.
XVFB_PID=""
wine_display() {
  local n
  for n in $(seq 150 250); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xwininfo -root >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "  FAIL Xvfb did not start on :$n:"
  cat "$WORK/xvfb.log"
  exit 1
}

# wait_window TITLE [TENTHS]: whether a top-level window with that very
# title appears on the display within TENTHS tenths of a second (default
# 600: a loaded machine starts Qt under Wine slowly).
wait_window() {
  local i
  for i in $(seq 1 "${2:-600}"); do
    xwininfo -root -tree 2>/dev/null | grep -qF " \"$1\": (" && return 0
    sleep 0.1
  done
  return 1
}
