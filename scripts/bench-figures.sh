#!/usr/bin/env bash
# Every figure we keep from regressing, measured in one run on this machine
# and printed in one table beside its goal:
#   - gift-wrap open against nostr-tools, and our mining against raw SHA-256
#     (scripts/bench-compare.sh, run here);
#   - what one `run true` costs the client in CPU (BM_RunTrueRoundTrip,
#     process CPU time per round trip, against the Node relay and agent);
#   - a tunnel's dial to a running multiplexer (BM_DialRTCToMux, median);
#   - the forward path against the bare data channel in the same run
#     (BM_TunnelForward/0 over BM_TunnelRaw/0);
#   - the desktop app's start-up to first paint and its idle memory with
#     1,000 machines (ProcessStartToFirstPaint), and one keystroke in the
#     search box over them (FilterKeystroke).
# A goal is a bound the figure has to stay within: the figure it had when
# it was last met, give or take a tenth (gift wraps 36x, mining at raw
# SHA-256 speed, 2 ms, 0.2 s, 0.12 s, 41 MiB, 4 ms), and 0.9x for the forward
# path; the last column says whether it did. Benchmarks are not part of CI's pass or fail; the exit
# status is 0 when every figure was measured and met its goal, 1 otherwise.
# Usage: scripts/bench-figures.sh [build dir]   (default build/bench, a
# Release build made here when missing)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDRELL_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$BUILD" -j2 tindrell_bench tindrell_app_bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== gift wraps and mining (scripts/bench-compare.sh)"
TINDRELL_BENCH_BIN="$BUILD/bench/tindrell_bench" TINDRELL_BENCH_SUMMARY="$tmp/compare.json" \
  scripts/bench-compare.sh "$BUILD" >"$tmp/compare.txt" 2>&1 || { cat "$tmp/compare.txt"; exit 1; }
echo "== session, dial and tunnel (bench/session_bench.cpp, bench/tunnel_bench.cpp)"
"$BUILD/bench/tindrell_bench" \
  --benchmark_filter='^BM_(RunTrueRoundTrip|DialRTCToMux|TunnelRaw/0|TunnelForward/0)(/|$)' \
  --benchmark_out="$tmp/core.json" --benchmark_out_format=json >"$tmp/core.txt" 2>&1 || { cat "$tmp/core.txt"; exit 1; }
echo "== desktop app (bench/app/app_bench.cpp)"
"$BUILD/bench/tindrell_app_bench" --benchmark_filter='^(ProcessStartToFirstPaint|FilterKeystroke)' \
  --benchmark_out="$tmp/app.json" --benchmark_out_format=json >"$tmp/app.txt" 2>&1 || { cat "$tmp/app.txt"; exit 1; }

node - "$tmp/compare.json" "$tmp/core.json" "$tmp/app.json" <<'JS'
const fs = require('node:fs');
const [compare, core, app] = process.argv.slice(2).map((f) => JSON.parse(fs.readFileSync(f, 'utf8')));
const unit = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };
const all = [...core.benchmarks, ...app.benchmarks];
// A benchmark by name, or the named aggregate of a repeated one.
const bm = (name, aggregate) => {
  const b = all.find((x) => (x.name === name || x.name.startsWith(name + '/') || x.run_name === name ||
    (x.run_name || '').startsWith(name + '/')) && (!aggregate || x.aggregate_name === aggregate));
  if (!b || b.error_occurred) return null;
  return { ...b, cpu: b.cpu_time * unit[b.time_unit], wall: b.real_time * unit[b.time_unit] };
};
const run = bm('BM_RunTrueRoundTrip');
const dial = bm('BM_DialRTCToMux', 'median');
const raw = bm('BM_TunnelRaw/0');
const fwd = bm('BM_TunnelForward/0');
const paint = bm('ProcessStartToFirstPaint');
const filter = bm('FilterKeystroke');
const fmt = (x, d) => (x === undefined || x === null || Number.isNaN(x) ? 'not measured' : x.toFixed(d));
// [figure, value, shown with, goal text, met]
const rows = [
  ['gift-wrap open, ours over nostr-tools (CPU)', compare.unwrap_ratio_cpu, (v) => `${fmt(v, 1)}x`, '>= 32x', (v) => v >= 32],
  ['mining attempt over raw SHA-256 (CPU)', compare.mine_over_sha_cpu, (v) => `${fmt(v, 2)}x`, '<= 1.1x', (v) => v <= 1.1],
  ['run true: client CPU per round trip', run && run.cpu * 1e3, (v) => `${fmt(v, 2)} ms`, '<= 2.2 ms', (v) => v <= 2.2],
  ['dial to a running multiplexer (median)', dial && dial.wall, (v) => `${fmt(v, 3)} s`, '<= 0.22 s', (v) => v <= 0.22],
  ['forward path over the bare channel', raw && fwd && fwd.bytes_per_second / raw.bytes_per_second,
    (v) => `${fmt(v, 2)}x`, '>= 0.9x', (v) => v >= 0.9],
  ['app start-up to first paint, 1,000 machines', paint && paint.wall, (v) => `${fmt(v, 3)} s`, '<= 0.13 s', (v) => v <= 0.13],
  ['app idle memory, 1,000 machines', paint && paint.idle_rss_MiB, (v) => `${fmt(v, 1)} MiB`, '<= 45 MiB', (v) => v <= 45],
  ['search box keystroke, 1,000 machines', filter && filter.wall * 1e3, (v) => `${fmt(v, 2)} ms`, '<= 4.4 ms', (v) => v <= 4.4],
];
const table = rows.map(([name, v, show, goal, ok]) => {
  const measured = typeof v === 'number' && Number.isFinite(v);
  return [name, measured ? show(v) : 'not measured', goal, measured ? (ok(v) ? 'yes' : 'NO') : 'NO'];
});
const head = ['figure', 'now', 'goal', 'met'];
const widths = head.map((h, i) => Math.max(h.length, ...table.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => c.padEnd(widths[i])).join('  ');
console.log('\n' + line(head));
for (const r of table) console.log(line(r));
if (raw && fwd) {
  console.log(`(bare channel ${fmt(raw.bytes_per_second / 1e6, 1)} MB/s, forward ${fmt(fwd.bytes_per_second / 1e6, 1)} MB/s, same run)`);
}
process.exit(table.every((r) => r[3] === 'yes') ? 0 : 1);
JS
