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
# All rates are wall-clock. Usage: scripts/bench-compare.sh [build dir]
# (default build/default; MINE_RUNS=n sets the nostr-tools mining runs).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/default}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRELL_BUILD_APP=OFF -DTINDRELL_BUILD_BENCH=ON
fi
ninja -C "$BUILD" -j2 tindrell_bench
if [ ! -d tests/interop/node_modules/nostr-tools ]; then
  echo "bench-compare: nostr-tools is not installed in tests/interop; run scripts/install-deps.sh first" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== C++ (bench/wrap_bench.cpp)"
TINDRELL_BENCH_WRAPS="$tmp/fixture.json" "$BUILD/bench/tindrell_bench" \
  --benchmark_filter='^BM_(Unwrap|UnwrapFromJSON|Mine18|Sha256MineBytes|ReplaySeenHit|ReplaySeenMissEvict)(/|$)' \
  --benchmark_out="$tmp/cpp.json" --benchmark_out_format=json
echo "== nostr-tools (tests/interop/bench.mjs, ${MINE_RUNS:-4} mining runs)"
node tests/interop/bench.mjs "$tmp/fixture.json" "${MINE_RUNS:-4}" | tee "$tmp/node.json"

node - "$tmp/cpp.json" "$tmp/node.json" <<'JS'
const fs = require('node:fs');
const cpp = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const js = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const unit = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };
const bm = (prefix) => {
  const b = cpp.benchmarks.find((x) => x.name === prefix || x.name.startsWith(prefix + '/'));
  if (!b) throw new Error(`benchmark ${prefix} missing`);
  return { ...b, seconds: b.real_time * unit[b.time_unit] };
};
const unwrap = bm('BM_UnwrapFromJSON');
const mine = bm('BM_Mine18');
const sha = bm('BM_Sha256MineBytes');
const hit = bm('BM_ReplaySeenHit');
const miss = bm('BM_ReplaySeenMissEvict');

const oursUnwrap = 1 / unwrap.seconds;
const oursAttempts = mine.attempts_per_run / mine.seconds;
const shaPerS = 1 / sha.seconds;
const fmt = (x, d = 0) => x.toLocaleString('en-US', { maximumFractionDigits: d, minimumFractionDigits: d });
const rows = [
  ['gift wrap open (per s)', fmt(oursUnwrap), fmt(js.unwrap_per_s, 1), `${fmt(oursUnwrap / js.unwrap_per_s, 1)}x`, '>= 20x'],
  ['PoW attempts (per s)', fmt(oursAttempts), fmt(js.mine_attempts_per_s), `${fmt(oursAttempts / js.mine_attempts_per_s, 1)}x`, ''],
  [`PoW ${js.mine_bits} bits (ms per event)`, fmt(mine.seconds * 1000, 1), fmt(js.mine_ms_per_run, 1),
    `${fmt(js.mine_ms_per_run / (mine.seconds * 1000), 1)}x`, 'averages; runs vary'],
  ['raw SHA-256 same bytes (per s)', fmt(shaPerS), '', `${fmt(shaPerS / oursAttempts, 2)}x of ours`, '<= 1.3x'],
  ['ReplayCache.Seen hit, 16384 (ns)', fmt(hit.seconds * 1e9, 1), '', '', ''],
  ['ReplayCache.Seen miss+evict (ns)', fmt(miss.seconds * 1e9, 1), '', '', ''],
];
const head = ['measure', 'ours', 'nostr-tools', 'ratio', 'goal'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => c.padEnd(widths[i])).join('  ');
console.log('\n== side by side (wall clock)');
console.log(line(head));
for (const r of rows) console.log(line(r));
console.log(`(our mining: ${cpp.benchmarks.find((b) => b.name.startsWith('BM_Mine18')).iterations} events, ` +
  `${fmt(mine.attempts_per_run)} attempts on average; nostr-tools: ${js.mine_runs} events)`);
JS
