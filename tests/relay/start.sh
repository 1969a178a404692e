#!/usr/bin/env bash
# Starts a relay in the background for a CTest fixture.
#   start.sh OUTDIR   ->  OUTDIR/relay.url (ws://127.0.0.1:PORT), OUTDIR/relay.pid
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: start.sh OUTDIR}
mkdir -p "$out"
if [ ! -d "$here/node_modules/@nostr-relay/core" ]; then
  echo "start.sh: $here/node_modules is missing: run \"npm ci\" in $here (scripts/install-deps.sh does it)" >&2
  exit 1
fi
rm -f "$out/relay.url" "$out/relay.pid"
# All three streams go to files so that CTest does not wait on our pipes.
nohup node "$here/relay.mjs" --port 0 --host 127.0.0.1 \
  </dev/null >"$out/relay.stdout" 2>"$out/relay.stderr" &
pid=$!
for _ in $(seq 1 300); do
  if url=$(grep -o 'ws://[^ ]*' "$out/relay.stdout" 2>/dev/null); then
    echo "$pid" >"$out/relay.pid"
    echo "$url" >"$out/relay.url"
    echo "relay $url pid $pid"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "start.sh: relay exited early:" >&2
    cat "$out/relay.stderr" >&2
    exit 1
  fi
  sleep 0.1
done
echo "start.sh: relay did not start within 30 s" >&2
kill "$pid" 2>/dev/null || true
exit 1
