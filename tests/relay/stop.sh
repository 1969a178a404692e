#!/usr/bin/env bash
# Stops the relay that start.sh OUTDIR started, by its recorded PID.
set -uo pipefail
out=${1:?usage: stop.sh OUTDIR}
pidfile="$out/relay.pid"
[ -f "$pidfile" ] || { echo "stop.sh: no $pidfile, nothing to stop"; exit 0; }
pid=$(cat "$pidfile")
# Only signal the PID if it is still our relay, not a recycled number.
if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'relay.mjs'; then
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  echo "stop.sh: relay $pid stopped"
fi
rm -f "$pidfile" "$out/relay.url"
exit 0
