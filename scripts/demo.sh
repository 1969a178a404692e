#!/usr/bin/env bash
# A first look without a fleet: starts the local relay and the agent
# simulator, lets the simulated machine join a throw-away account, and opens
# the desktop application against them. Everything it started stops, and the
# throw-away state is deleted, when the application closes.
# Needs a built tree (scripts/run.sh --demo builds it first).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/default
work=$(mktemp -d "${TMPDIR:-/tmp}/tindrell-demo-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

wait_line() {  # FILE PATTERN: prints the first match once it appears (20 s)
  for _ in $(seq 200); do
    if line=$(grep -m1 -oE "$2" "$1" 2>/dev/null); then echo "$line"; return 0; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1" >&2
  return 1
}

node tests/relay/relay.mjs --port 0 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
url=$(wait_line "$work/relay.out" 'ws://[0-9.]+:[0-9]+')
export TINDRELL_CLIENT_STATE_DIR="$work/state" TINDRELL_RELAYS="$url"

npub=$("$bin/tindrell-cli" whoami | sed -n 's/^npub: *//p')
mkdir -p "$work/sandbox"
printf 'Hello from the demo machine.\nEdit me in Files…, then open me again.\n' >"$work/sandbox/notes.txt"
node tests/agent/agent.mjs --relay "$url" --sandbox "$work/sandbox" --hostname demo-machine \
  --allow "$npub" --join "$npub" >"$work/agent.out" 2>"$work/agent.log" &
pids+=($!)
agent=$(wait_line "$work/agent.out" 'agent pubkey [0-9a-f]{64}' | awk '{print $3}')
"$bin/tindrell-cli" --timeout 20s approve "$agent"

echo "demo: relay $url, machine demo-machine ($agent), state in $work/state"
"$bin/tindrell" "$@"
