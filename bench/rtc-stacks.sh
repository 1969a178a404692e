#!/usr/bin/env bash
# Debian's libtgowt-dev against the data-channel build of
# scripts/linux-tgowt.sh, side by side in one run: two build trees of the
# same sources that differ only in TINDRELL_RTC_STACK, measured in turns so
# that the machine's load falls on both alike.
#   - the forward path (BM_TunnelForward/0), the bare channel
#     (BM_TunnelRaw/0) and one stream at a 50 ms round trip
#     (BM_TunnelAtADistance/25/0), with `ssh -L` (BM_SSHLocalForward) in the
#     same program run as the anchor of the forward path (goal >= 0.5x),
#     and the multiplexer on the channel without sockets, one stream and
#     four (BM_RTCMuxChannel), which keep more in flight than one forward;
#   - the desktop program's resident memory after it has sat idle for a few
#     seconds on Qt's offscreen platform (an account, no machines, relays on
#     a closed port), several starts in turns;
#   - the programs' sizes, as built and stripped.
# Usage: bench/rtc-stacks.sh [debian build dir] [own build dir] [rounds]
#   (default build/default, build/own, 3 rounds). Both trees must be
#   configured; the own one with -DTINDRELL_RTC_STACK=own.
#   RTC_STACKS_FILTER narrows the benchmarks (a regular expression over
#   their names; figures left out show n/a), for more rounds of a few.
set -euo pipefail
cd "$(dirname "$0")/.."
DEB=${1:-build/default}
OWN=${2:-build/own}
ROUNDS=${3:-3}
IDLE_S=${RTC_STACKS_IDLE_S:-5}

for b in "$DEB" "$OWN"; do
  ninja -C "$b" -j"${RTC_STACKS_JOBS:-6}" tindrell_bench tindrell tindrell-cli >/dev/null
done
grep -q '^TINDRELL_RTC_STACK:STRING=own$' "$OWN/CMakeCache.txt" ||
  { echo "rtc-stacks: $OWN is not configured with TINDRELL_RTC_STACK=own" >&2; exit 1; }
grep -q '^TINDRELL_RTC_STACK:STRING=own$' "$DEB/CMakeCache.txt" &&
  { echo "rtc-stacks: $DEB links the own stack too" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
exe() { find "$1" -type f -name "$2" -perm -u+x | head -n1; }

filter=${RTC_STACKS_FILTER:-'^BM_(TunnelRaw/0|TunnelForward/0|SSHLocalForward|RTCMuxChannel/[14]|TunnelAtADistance/25/0)(/|$)'}
for r in $(seq 1 "$ROUNDS"); do
  for s in debian own; do
    b=$DEB; [ $s = own ] && b=$OWN
    echo "== round $r: $s ($b)"
    "$b/bench/tindrell_bench" --benchmark_filter="$filter" \
      --benchmark_out="$tmp/bench-$s-$r.json" --benchmark_out_format=json >"$tmp/bench-$s-$r.txt" 2>&1 ||
      { cat "$tmp/bench-$s-$r.txt"; exit 1; }
  done
done

# One state directory for every start: an account, no machines; the relay
# list points at a closed port, so nothing waits on the network.
state=$tmp/state
mkdir -p "$state"
TINDRELL_CLIENT_STATE_DIR=$state "$(exe "$DEB" tindrell-cli)" whoami >/dev/null
idle_rss() {  # program -> VmRSS in KiB after IDLE_S seconds
  local pid rss
  HOME=$tmp XDG_CONFIG_HOME=$tmp/config TINDRELL_CLIENT_STATE_DIR=$state TINDRELL_RELAYS=ws://127.0.0.1:9 \
    QT_QPA_PLATFORM=offscreen "$1" >/dev/null 2>&1 &
  pid=$!
  sleep "$IDLE_S"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$rss" ] || { echo "rtc-stacks: $1 did not stay up for ${IDLE_S} s" >&2; exit 1; }
  echo "$rss"
}
for r in $(seq 1 $((ROUNDS + 2))); do
  for s in debian own; do
    b=$DEB; [ $s = own ] && b=$OWN
    echo "$s $(idle_rss "$(exe "$b" tindrell)")" >>"$tmp/rss.txt"
  done
done

for s in debian own; do
  b=$DEB; [ $s = own ] && b=$OWN
  for p in tindrell tindrell-cli tindrell_bench; do
    f=$(exe "$b" "$p")
    strip -o "$tmp/stripped" "$f"
    echo "$s $p $(stat -c %s "$f") $(stat -c %s "$tmp/stripped")" >>"$tmp/size.txt"
  done
done

node - "$tmp" "$ROUNDS" <<'JS'
const fs = require('node:fs');
const [dir, rounds] = [process.argv[2], Number(process.argv[3])];
const stacks = ['debian', 'own'];
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const runs = {};
for (const s of stacks) {
  runs[s] = [];
  for (let r = 1; r <= rounds; ++r) runs[s].push(JSON.parse(fs.readFileSync(`${dir}/bench-${s}-${r}.json`, 'utf8')).benchmarks);
}
const pick = (s, name, field) => runs[s].map((bs) => {
  const b = bs.find((x) => x.name === name || x.name.startsWith(name + '/'));
  if (!b || b.error_occurred) return NaN;
  return field(b);
}).filter((v) => Number.isFinite(v));
const MBps = (b) => b.bytes_per_second / 1e6;
const rows = [];
const fmt = (v, d) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
const add = (figure, unit, vals, d, better) => {
  const [a, b] = stacks.map((s) => median(vals[s]));
  rows.push([figure, `${fmt(a, d)} ${unit}`, `${fmt(b, d)} ${unit}`, `${fmt(b / a, 2)}x`, better,
             stacks.map((s) => vals[s].map((v) => v.toFixed(d)).join('/')).join(' | ')]);
};
const of = (name, field) => Object.fromEntries(stacks.map((s) => [s, pick(s, name, field)]));
add('forward path (BM_TunnelForward/0)', 'MB/s', of('BM_TunnelForward/0', MBps), 1, 'higher');
add('bare channel (BM_TunnelRaw/0)', 'MB/s', of('BM_TunnelRaw/0', MBps), 1, 'higher');
add('ssh -L, same program run (BM_SSHLocalForward)', 'MB/s', of('BM_SSHLocalForward', MBps), 1, 'anchor');
const ratio = Object.fromEntries(stacks.map((s) => [s, runs[s].map((bs) => {
  const f = bs.find((x) => x.name.startsWith('BM_TunnelForward/0')), h = bs.find((x) => x.name.startsWith('BM_SSHLocalForward'));
  return f && h && !f.error_occurred && !h.error_occurred ? f.bytes_per_second / h.bytes_per_second : NaN;
}).filter(Number.isFinite)]));
add('forward over ssh -L (goal >= 0.5x)', 'x', ratio, 2, 'higher');
add('multiplexer, one stream (BM_RTCMuxChannel/1)', 'MB/s', of('BM_RTCMuxChannel/1', MBps), 1, 'higher');
add('multiplexer, four streams (BM_RTCMuxChannel/4)', 'MB/s', of('BM_RTCMuxChannel/4', MBps), 1, 'higher');
add('one stream at 50 ms RTT (AtADistance/25/0)', 'Mbit/s', of('BM_TunnelAtADistance/25/0', (b) => b.stream_Mbps), 1, 'higher');
add('bare channel at 50 ms RTT', 'Mbit/s', of('BM_TunnelAtADistance/25/0', (b) => b.bare_Mbps), 1, 'higher');
add('round trip measured there', 'ms', of('BM_TunnelAtADistance/25/0', (b) => b.rtt_ms), 1, 'lower');
const rss = Object.fromEntries(stacks.map((s) => [s, []]));
for (const line of fs.readFileSync(`${dir}/rss.txt`, 'utf8').trim().split('\n')) {
  const [s, kib] = line.split(' ');
  rss[s].push(Number(kib) / 1024);
}
add('app idle VmRSS (tindrell, offscreen)', 'MiB', rss, 1, 'lower');
const size = Object.fromEntries(stacks.map((s) => [s, {}]));
for (const line of fs.readFileSync(`${dir}/size.txt`, 'utf8').trim().split('\n')) {
  const [s, p, full, stripped] = line.split(' ');
  size[s][p] = [Number(full), Number(stripped)];
}
for (const p of ['tindrell', 'tindrell-cli']) {
  add(`${p} stripped`, 'MB', Object.fromEntries(stacks.map((s) => [s, [size[s][p][1] / 1e6]])), 2, 'lower');
  add(`${p} as built`, 'MB', Object.fromEntries(stacks.map((s) => [s, [size[s][p][0] / 1e6]])), 1, 'lower');
}
const head = ['figure', 'debian', 'own', 'own/debian', 'better', 'each run (debian | own)'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => c.padEnd(widths[i])).join('  ');
console.log('\n' + line(head));
for (const r of rows) console.log(line(r));
console.log(`(medians of ${rounds} bench rounds and ${rss.debian.length} app starts per stack, taken in turns)`);
JS
