#!/usr/bin/env bash
# Measures our gift-wrap and proof-of-work code against nostr-tools in one
# run, on the same events, and prints the ratios side by side:
#   - opening a prepared gift wrap (parse + Unwrap vs JSON.parse + verifyEvent
#     + nip59.unwrapEvent); goal: ours at least 20x
#   - NIP-13 mining at 18 bits: attempts per second and wall time per mined
#     event (ours vs nip13.minePow, averaged over several runs)
#   - our mining attempts per second vs raw SHA-256 over the same bytes;
#     goal: within 1.3x
#   - ReplayCache::Seen on a full cache of 16,384 entries
# Ratios are given on CPU time and on wall time. Usage: scripts/bench-compare.sh [build dir]
# (default build/default; MINE_RUNS=n sets the nostr-tools mining runs;
# TINDRELL_BENCH_BIN=path runs an already built benchmark binary instead;
# TINDRELL_BENCH_SUMMARY=file also writes the two CPU ratios there as JSON,
# for scripts/bench-figures.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/default}
BENCH_BIN=${TINDRELL_BENCH_BIN:-}
if [ -z "$BENCH_BIN" ]; then
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRELL_BUILD_APP=OFF -DTINDRELL_BUILD_BENCH=ON
  fi
  ninja -C "$BUILD" -j2 tindrell_bench
  BENCH_BIN="$BUILD/bench/tindrell_bench"
fi
if [ ! -d tests/interop/node_modules/nostr-tools ]; then
  echo "bench-compare: nostr-tools is not installed in tests/interop; run scripts/install-deps.sh first" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== C++ (bench/wrap_bench.cpp)"
TINDRELL_BENCH_WRAPS="$tmp/fixture.json" "$BENCH_BIN" \
  --benchmark_filter='^BM_(Unwrap|UnwrapFromJSON|Mine18|Sha256MineBytes|ReplaySeenHit|ReplaySeenMissEvict)(/|$)' \
  --benchmark_out="$tmp/cpp.json" --benchmark_out_format=json
echo "== nostr-tools (tests/interop/bench.mjs, ${MINE_RUNS:-4} mining runs)"
node tests/interop/bench.mjs "$tmp/fixture.json" "${MINE_RUNS:-4}" | tee "$tmp/node.json"

node - "$tmp/cpp.json" "$tmp/node.json" "${TINDRELL_BENCH_SUMMARY:-}" <<'JS'
const fs = require('node:fs');
const cpp = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const js = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const summaryFile = process.argv[4];
const unit = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };
const bm = (prefix) => {
  const b = cpp.benchmarks.find((x) => x.name === prefix || x.name.startsWith(prefix + '/'));
  if (!b) throw new Error(`benchmark ${prefix} missing`);
  return { ...b, cpu: b.cpu_time * unit[b.time_unit], wall: b.real_time * unit[b.time_unit] };
};
const unwrap = bm('BM_UnwrapFromJSON');
const mine = bm('BM_Mine18');
const sha = bm('BM_Sha256MineBytes');
const hit = bm('BM_ReplaySeenHit');
const miss = bm('BM_ReplaySeenMissEvict');

if (summaryFile) {
  fs.writeFileSync(summaryFile, JSON.stringify({
    unwrap_ratio_cpu: 1 / unwrap.cpu / js.unwrap_per_cpu_s,
    mine_over_sha_cpu: mine.cpu / mine.attempts_per_run / sha.cpu,
  }));
}
const fmt = (x, d = 0) => x.toLocaleString('en-US', { maximumFractionDigits: d, minimumFractionDigits: d });
const x = (r, d = 1) => `${fmt(r, d)}x`;
const rows = [
  ['gift wrap open, per CPU s', fmt(1 / unwrap.cpu), fmt(js.unwrap_per_cpu_s, 1),
    x(1 / unwrap.cpu / js.unwrap_per_cpu_s), x(1 / unwrap.wall / js.unwrap_per_s), 'ours >= 20x'],
  ['PoW attempts, per CPU s', fmt(mine.attempts_per_run / mine.cpu), fmt(js.mine_attempts_per_cpu_s),
    x(mine.attempts_per_run / mine.cpu / js.mine_attempts_per_cpu_s),
    x(mine.attempts_per_run / mine.wall / js.mine_attempts_per_s), ''],
  [`PoW ${js.mine_bits} bits, CPU ms per event`, fmt(mine.cpu * 1000, 1), fmt(js.mine_cpu_ms_per_run, 1),
    x(js.mine_cpu_ms_per_run / (mine.cpu * 1000)), x(js.mine_ms_per_run / (mine.wall * 1000)),
    'luck varies per run'],
  ['raw SHA-256 of the same bytes, per CPU s', fmt(1 / sha.cpu), '',
    `${fmt(mine.cpu / mine.attempts_per_run / sha.cpu, 2)}x`,
    `${fmt(mine.wall / mine.attempts_per_run / sha.wall, 2)}x`, 'attempt/hash <= 1.3x'],
  ['ReplayCache.Seen hit, 16384 held (ns)', fmt(hit.cpu * 1e9, 1), '', '', '', ''],
  ['ReplayCache.Seen miss + evict (ns)', fmt(miss.cpu * 1e9, 1), '', '', '', ''],
];
const head = ['measure', 'ours', 'nostr-tools', 'ratio (CPU)', 'ratio (wall)', 'goal'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => c.padEnd(widths[i])).join('  ');
console.log('\n== side by side');
console.log(line(head));
for (const r of rows) console.log(line(r));
console.log(`(our mining: ${mine.iterations} events, ${fmt(mine.attempts_per_run)} attempts each on average; ` +
  `nostr-tools minePow: ${js.mine_runs} events. CPU time is the fairer figure on a shared machine; ` +
  'Node\'s CPU time includes its JIT and GC threads.)');
JS
