#!/usr/bin/env bash
# Builds the Windows side with MinGW-w64 (the core, the command-line
# program, the desktop app and their tests; no WebRTC stack for Windows
# here) and runs it under Wine in a fresh Wine prefix:
#   1. the test programs (ctest label "windows" without "gui"),
#   2. tindrell-cli.exe against the local Node relay and the agent
#      simulator, which run outside Wine,
#   3. the desktop app's GUI tests (labels "windows" and "gui") on Qt's
#      offscreen platform, their Node peers started outside Wine.
# The C libraries and Qt are cross-built once into the caches of
# scripts/win-deps.sh and scripts/win-qt.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in wine wine64 nsis; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-windows: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

t0=$(date +%s)
scripts/win-deps.sh
scripts/win-qt.sh
t1=$(date +%s)
cmake --preset windows >/dev/null
cmake --build --preset windows
t2=$(date +%s)

WORK=$(mktemp -d /tmp/tindrell-windows.XXXXXX)
export WINEPREFIX=$WORK/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
# The server stays up between the test programs instead of starting anew
# for each.
wineserver -p 60 >/dev/null 2>&1 || true

# A zone with a half-hour offset and no summer time: a logger that lost
# the offset, or its minutes, shows it.
export TZ=Asia/Kolkata TINDRELL_EXPECT_ZONE=+05:30
ctest --test-dir build/windows -L windows -LE gui --output-on-failure
t3=$(date +%s)

# ---- tindrell-cli.exe against the relay and the simulator -----------------
CLI=build/windows/tindrell-cli.exe
fail=0
check() {  # check NAME WANT-EXIT-CODE PATTERN -- command...
  local name=$1 want=$2 pattern=$3
  shift 4
  local out code=0
  out=$("$@" 2>&1) || code=$?
  if [ "$code" = "$want" ] && printf '%s' "$out" | grep -Eq -- "$pattern"; then
    echo "  ok   $name"
  else
    echo "  FAIL $name (exit $code, wanted $want; output must match /$pattern/):"
    printf '%s\n' "$out" | sed 's/^/       /'
    fail=1
  fi
}

tests/relay/start.sh "$WORK/relay" >/dev/null
PIDS+=("$(cat "$WORK/relay/relay.pid")")
RELAY=$(cat "$WORK/relay/relay.url")
STATE=$WORK/state
echo "tindrell-cli.exe under Wine, relay $RELAY:"
check "whoami creates the account" 0 '^npub: +npub1' -- wine "$CLI" --state-dir "$STATE" whoami
CLIENT=$(wine "$CLI" --state-dir "$STATE" whoami 2>/dev/null | tr -d '\r' | sed -n 's/^npub: *//p')
if [ -z "$CLIENT" ] || [ ! -f "$STATE/identity.json" ]; then
  echo "  FAIL whoami named no account, or identity.json is not in $STATE"
  exit 1
fi

mkdir -p "$WORK/sandbox"
node tests/agent/agent.mjs --relay "$RELAY" --sandbox "$WORK/sandbox" --hostname wine-test-host \
  --allow "$CLIENT" >"$WORK/agent.out" 2>"$WORK/agent.err" &
PIDS+=($!)
for _ in $(seq 1 300); do grep -q '^agent ready' "$WORK/agent.out" 2>/dev/null && break; sleep 0.1; done
AGENT=$(sed -n 's/^agent pubkey //p' "$WORK/agent.out")
[ -n "$AGENT" ] || { echo "  FAIL the simulator did not start:"; cat "$WORK/agent.err"; exit 1; }

R=(--state-dir "$STATE" --relay "$RELAY")
check "ls without machines" 0 'No machines yet' -- wine "$CLI" --state-dir "$STATE" ls
check "ping by key" 0 ' answered in [0-9]+ ms\.' -- wine "$CLI" "${R[@]}" ping "$AGENT"
check "info" 0 '^wine-test-host \(' -- wine "$CLI" "${R[@]}" info "$AGENT"
check "run passes output and the exit code" 3 '^hello from the agent' -- \
  wine "$CLI" "${R[@]}" run "$AGENT" --shell sh -- "echo hello from the agent; exit 3"
check "a second run" 0 '^second' -- wine "$CLI" "${R[@]}" run "$AGENT" --shell sh -- "echo second"
# The activity log: created by the first run, appended to by the second.
check "log lists both runs" 0 '  run .*  echo second  -> exit 0 \(' -- wine "$CLI" --state-dir "$STATE" log
check "log keeps the first run" 0 '  run .*  echo hello from the agent; exit 3  -> exit 3 \(' -- \
  wine "$CLI" --state-dir "$STATE" log
check "ping of a silent key" 1 'did not answer within 1s' -- \
  wine "$CLI" "${R[@]}" ping 79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798 --timeout 1s
t4=$(date +%s)

# ---- the desktop app's GUI tests -------------------------------------------
# The tests start their relays, simulators and release hosts through
# tests/app/peerhost.mjs, here outside Wine; Qt's offscreen platform,
# stderr logging and a font folder reach Qt through Wine's WINEQT_ names
# (set by tests/app/ctest.cmake). The wineserver is up already, so the
# services Wine starts do not hold the test's output open.
guifail=0
if [ -f build/windows/tests/app_gui_tests.exe ]; then
  node tests/app/peerhost.mjs >"$WORK/peerhost.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do grep -q '^peerhost listening' "$WORK/peerhost.out" 2>/dev/null && break; sleep 0.1; done
  TINDRELL_PEER_HOST=$(sed -n 's/^peerhost listening //p' "$WORK/peerhost.out")
  if [ -z "$TINDRELL_PEER_HOST" ]; then
    echo "  FAIL the peer host did not start:"; cat "$WORK/peerhost.out"; guifail=1
  else
    wineserver -p 600 >/dev/null 2>&1 || true
    wine cmd /c exit >/dev/null 2>&1 || true
    TINDRELL_PEER_HOST=$TINDRELL_PEER_HOST ctest --test-dir build/windows -L gui --output-on-failure || guifail=1
  fi
else
  echo "test-windows: no app_gui_tests.exe (no Qt for Windows in build/win-qt): GUI tests not run" >&2
  guifail=1
fi
t5=$(date +%s)

echo "test-windows: libraries $((t1 - t0)) s, build $((t2 - t1)) s, test programs $((t3 - t2)) s, CLI under Wine $((t4 - t3)) s, GUI under Wine $((t5 - t4)) s"
if [ "$fail" != 0 ]; then
  echo "test-windows: the command-line program failed under Wine" >&2
  exit 1
fi
if [ "$guifail" != 0 ]; then
  echo "test-windows: the desktop app's GUI tests failed under Wine" >&2
  exit 1
fi
echo "test-windows: passed"
