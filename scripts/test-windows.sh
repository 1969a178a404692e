#!/usr/bin/env bash
# Builds the Windows side with MinGW-w64 (the core, the command-line
# program, the desktop app and their tests) and runs it under Wine in a
# fresh Wine prefix:
#   1. the test programs (ctest label "windows" without "gui"),
#   2. tindrell-cli.exe against the local Node relay and the agent
#      simulator, which run outside Wine,
#   3. its tunnels (forward, socks, shell) over the WebRTC stack to the
#      simulator's peer, direct on loopback and relay-only through coturn,
#   4. the desktop app's GUI tests (labels "windows" and "gui") on Qt's
#      offscreen platform, their Node peers started outside Wine.
# The C libraries, the WebRTC stack and Qt are cross-built once into the
# caches of scripts/win-deps.sh, scripts/win-tgowt.sh and scripts/win-qt.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
WIN_SCRIPT=test-windows
. "$ROOT/scripts/lib/win-cache.sh"
. "$ROOT/scripts/lib/wine-work.sh"
# Xvfb, xwininfo and xdotool: the release tests start the installed desktop
# app on Qt's windows platform and type into it.
need_packages wine wine64 nsis xvfb x11-utils xdotool

t0=$(date +%s)
scripts/win-deps.sh
scripts/win-tgowt.sh
scripts/win-qt.sh
t1=$(date +%s)
cmake --preset windows >/dev/null
cmake --build --preset windows
t2=$(date +%s)

wine_work tindrell-windows
wineboot -i >/dev/null 2>&1
# The server stays up between the test programs instead of starting anew
# for each.
wineserver -p 60 >/dev/null 2>&1 || true

# The test programs claim loopback ports through the lock file the Linux
# tests use, so a Linux suite running meanwhile never takes one of theirs.
export TINDRELL_TEST_PORTS_LOCK="Z:${TMPDIR:-/tmp}/tindrell-test-ports.lock"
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
# A folder name outside the ANSI code page reaches the program intact: its
# arguments are read as UTF-8, not through the code page's argv.
WIDE="$WORK/Ünïcødé ΔΣ 工具"
check "a state folder named outside the code page" 0 '^npub: +npub1' -- wine "$CLI" --state-dir "$WIDE" whoami
check "the account is written into that very folder" 0 'identity.json' -- ls "$WIDE"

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

# ---- tunnels under Wine ------------------------------------------------------
# tindrell-cli.exe opens tunnels to the simulator's WebRTC peer
# (@roamhq/wrtc, outside Wine): a forward carrying 16 MiB each way at once,
# byte-exact, the SOCKS5 proxy, the shell stream and ssh (a stand-in
# ssh.exe); first direct on loopback, then relay-only through coturn.
RT=tests/tunnel/roundtrip.py
BIG=$((16 << 20))
python3 "$RT" echo >"$WORK/echo.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^port ' "$WORK/echo.out" 2>/dev/null && break; sleep 0.1; done
ECHO_PORT=$(sed -n 's/^port //p' "$WORK/echo.out")
[ -n "$ECHO_PORT" ] || { echo "  FAIL the echo server did not start"; exit 1; }

# free_port TYPE: a loopback port the system has just chosen.
free_port() {
  python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.$1); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}
# tunnel_agent NAME FLAGS...: a simulator for this account; its key in TAGENT.
tunnel_agent() {
  local name=$1
  shift
  mkdir -p "$WORK/$name"
  node tests/agent/agent.mjs --relay "$RELAY" --sandbox "$WORK/$name" --hostname "$name" --allow "$CLIENT" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
  TAGENT_PID=$!
  for _ in $(seq 1 300); do grep -q '^agent ready' "$WORK/$name.out" 2>/dev/null && break; sleep 0.1; done
  TAGENT=$(sed -n 's/^agent pubkey //p' "$WORK/$name.out")
  [ -n "$TAGENT" ] || { echo "  FAIL the simulator $name did not start:"; cat "$WORK/$name.err"; exit 1; }
}
# tunnel_cmd OUT CMD ARGS...: the command in the background until it says
# it is ready; its listening port in TPORT, its line in TREADY.
tunnel_cmd() {
  local out=$1
  shift
  wine "$CLI" "${R[@]}" "$@" >"$WORK/$out.out" 2>"$WORK/$out.err" &
  TPID=$!
  PIDS+=("$TPID")
  TPORT=""
  for _ in $(seq 1 900); do
    TREADY=$(grep -a -m1 ' ready on 127\.0\.0\.1:' "$WORK/$out.out" 2>/dev/null | tr -d '\r') && break
    kill -0 "$TPID" 2>/dev/null || break
    sleep 0.1
  done
  TPORT=$(printf '%s' "$TREADY" | sed -n 's/.* ready on 127\.0\.0\.1:\([0-9]*\) .*/\1/p')
}
tunnel_stop() { kill "$TPID" 2>/dev/null || true; wait "$TPID" 2>/dev/null || true; }
# tunnel_checks LABEL PATH-PATTERN: forward, SOCKS5 and shell to TAGENT.
tunnel_checks() {
  local label=$1 path=$2
  tunnel_cmd "fwd-$label" forward "$TAGENT" "127.0.0.1:$ECHO_PORT"
  if [ -z "$TPORT" ]; then
    echo "  FAIL $label: forward did not get ready:"; sed 's/^/       /' "$WORK/fwd-$label.out" "$WORK/fwd-$label.err"; fail=1
  else
    check "$label: forward path" 0 "$path" -- printf '%s\n' "$TREADY"
    check "$label: forward carries 16 MiB each way" 0 'byte-exact' -- timeout 300 python3 "$RT" send "$TPORT" "$BIG"
    check "$label: the forward's listener takes a second connection" 0 'byte-exact' -- timeout 60 python3 "$RT" send "$TPORT" 100000
  fi
  tunnel_stop
  tunnel_cmd "socks-$label" socks "$TAGENT" "$(free_port SOCK_STREAM)"
  if [ -z "$TPORT" ]; then
    echo "  FAIL $label: socks did not get ready:"; sed 's/^/       /' "$WORK/socks-$label.out" "$WORK/socks-$label.err"; fail=1
  else
    check "$label: SOCKS5 CONNECT carries 1 MiB each way" 0 'byte-exact' -- timeout 120 python3 "$RT" socks "$TPORT" "$ECHO_PORT" $((1 << 20))
    check "$label: SOCKS5 UDP ASSOCIATE carries 50 datagrams" 0 'datagrams each way' -- \
      timeout 120 python3 "$RT" socks-udp "$TPORT" "$ECHO_PORT" 50
  fi
  tunnel_stop
  check "$label: shell from a pipe" 0 'via-shell-42' -- \
    timeout 120 wine "$CLI" "${R[@]}" shell "$TAGENT" <<<$'echo via-shell-$((40+2))\nexit'
  # ssh.exe is the stand-in: it echoes a line through the machine's port 22
  # (mapped to the echo server) and exits with the remote command's code.
  # It runs from a folder holding another ssh.exe, which must not run.
  check "$label: ssh runs ssh.exe through the tunnel and passes its exit code" 3 \
    'ssh stand-in: [^ ]*127\.0\.0\.1 through port [0-9]+, echoed' -- \
    env -C "$PLANTED" WINEPATH="$SSH_STANDIN" timeout 120 wine "$ROOT/$CLI" "${R[@]}" ssh "$TAGENT" -- "exit 3"
  check "$label: the ssh.exe in the current folder did not run" 0 '^not run$' -- \
    sh -c 'if [ -e "$1" ]; then echo "ran with: $(cat "$1")"; else echo "not run"; fi' _ "$PLANTED/ssh.exe.args"
}
SSH_STANDIN=$(winepath -w "$ROOT/build/windows/ssh-standin" 2>/dev/null)
PLANTED=$WORK/planted
mkdir -p "$PLANTED"
cp build/windows/tests/argv_recorder.exe "$PLANTED/ssh.exe"

# A second, independent WebRTC stack: Debian's aiortc answers the Windows
# build's offer over a loopback connection (a program under Wine cannot
# start the Linux peer itself).
/usr/bin/python3 tests/rtc/aiortc_echo.py --listen >"$WORK/aiortc.out" 2>"$WORK/aiortc.err" &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^port ' "$WORK/aiortc.out" 2>/dev/null && break; sleep 0.1; done
echo "rtc_tests.exe against aiortc under Wine:"
check "aiortc answers and echoes" 0 '\[  PASSED  \] 1 test' -- \
  env TINDRELL_AIORTC_PORT="$(sed -n 's/^port //p' "$WORK/aiortc.out")" \
  timeout 120 wine build/windows/tests/rtc_tests.exe --gtest_filter='PeerConnAiortc.*'

echo "tindrell-cli.exe tunnels under Wine:"
tunnel_agent wine-tunnel-box --rtc-loopback-only --rtc-map "22=$ECHO_PORT"
tunnel_checks direct 'Direct'
kill "$TAGENT_PID" 2>/dev/null || true

# A machine that dies mid-run: the forward says the link is lost and keeps
# its listener on its port; once the machine is back (a new simulator with
# the same key), the next connection to that port dials it again.
tunnel_agent wine-comeback-box --rtc-loopback-only --key-file "$WORK/comeback.key"
COMEBACK=$TAGENT
tunnel_cmd fwd-comeback forward "$TAGENT" "127.0.0.1:$ECHO_PORT"
if [ -z "$TPORT" ]; then
  echo "  FAIL lost link: forward did not get ready:"; sed 's/^/       /' "$WORK/fwd-comeback.out" "$WORK/fwd-comeback.err"; fail=1
else
  check "lost link: the forward carries bytes before" 0 'byte-exact' -- timeout 60 python3 "$RT" send "$TPORT" 100000
  kill -KILL "$TAGENT_PID" 2>/dev/null || true
  wait "$TAGENT_PID" 2>/dev/null || true
  for _ in $(seq 1 900); do
    grep -aq 'the next connection to it connects again\.' "$WORK/fwd-comeback.err" 2>/dev/null && break
    kill -0 "$TPID" 2>/dev/null || break
    sleep 0.1
  done
  check "lost link: a killed machine's forward reports the link lost, its listener waiting" 0 \
    'The link to the machine was lost \(.*\)\. .* stopped; the next connection to it connects again\.' -- \
    sed 's/\r$//' "$WORK/fwd-comeback.err"
  tunnel_agent wine-comeback-box --rtc-loopback-only --key-file "$WORK/comeback.key"
  check "lost link: the machine is back under the same key" 0 "^$COMEBACK\$" -- printf '%s\n' "$TAGENT"
  check "lost link: the next connection to the same port dials again and carries bytes" 0 'byte-exact' -- \
    timeout 120 python3 "$RT" send "$TPORT" 100000
fi
tunnel_stop
kill "$TAGENT_PID" 2>/dev/null || true

TURN_BIN=$(command -v turnserver || echo /usr/bin/turnserver)
if [ ! -x "$TURN_BIN" ]; then
  echo "  FAIL relay-only: turnserver is not installed (Debian package coturn)"
  fail=1
else
  # coturn listens on this computer's own address, not on loopback: Wine
  # ties a UDP socket bound to an interface's address to that interface
  # (SO_BINDTODEVICE, so that broadcasts reach it), and what such a socket
  # sends to 127.0.0.1 never arrives. The stack gathers on every interface
  # Wine reports, so with coturn on loopback the operator's TURN allocation
  # (sent from eth0's address) goes unheard, and the dial fails. Only
  # without such an address does the operator's end offer its loopback
  # address alone, as the simulator does.
  TURN_IP=$(ip -4 -o addr show scope global 2>/dev/null | awk '{sub(/\/.*/, "", $4); print $4; exit}')
  if [ -z "$TURN_IP" ]; then
    echo "  note relay-only: no IPv4 address but loopback; the operator's end gathers on loopback only"
    TURN_IP=127.0.0.1
    export TINDRELL_RTC_LOOPBACK_ONLY=1
  fi
  TURN_PORT=$(free_port SOCK_DGRAM)
  TURN_PASS=wine-turn-pass-$RANDOM
  mkdir -p "$WORK/turn"
  "$TURN_BIN" -n --listening-ip="$TURN_IP" --relay-ip=127.0.0.2 --listening-port="$TURN_PORT" --realm=tindrell \
    --allow-loopback-peers --no-cli --no-tls --no-dtls --no-rfc5780 --min-port=41000 --max-port=41099 \
    --log-file=stdout --simple-log --pidfile="$WORK/turn/pid" --userdb="$WORK/turn/db" \
    --user="op:$TURN_PASS" --lt-cred-mech >"$WORK/turn/out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do grep -q 'listener opened on' "$WORK/turn/out" 2>/dev/null && break; sleep 0.1; done
  # The operator's relay settings: one static server; the secret is read
  # as plain text from a settings file written before data protection.
  cat >"$STATE/settings.json" <<JSON
{"machineListSync": "false", "turnProvider": "static", "turnStaticURLs": "turn:$TURN_IP:$TURN_PORT",
 "turnStaticUsername": "op", "turnSecret.static": "$TURN_PASS"}
JSON
  tunnel_agent wine-relayed-box --rtc-turn "turn:$TURN_IP:$TURN_PORT,op,$TURN_PASS" --rtc-relay-only \
    --rtc-map "22=$ECHO_PORT"
  tunnel_checks relay-only 'Relayed'
  unset TINDRELL_RTC_LOOPBACK_ONLY
fi
t5=$(date +%s)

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
t6=$(date +%s)

echo "test-windows: libraries $((t1 - t0)) s, build $((t2 - t1)) s, test programs $((t3 - t2)) s, CLI under Wine $((t4 - t3)) s, tunnels under Wine $((t5 - t4)) s, GUI under Wine $((t6 - t5)) s"
if [ "$fail" != 0 ]; then
  echo "test-windows: the command-line program failed under Wine" >&2
  exit 1
fi
if [ "$guifail" != 0 ]; then
  echo "test-windows: the desktop app's GUI tests failed under Wine" >&2
  exit 1
fi
echo "test-windows: passed"
