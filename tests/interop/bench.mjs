// nostr-tools figures for scripts/bench-compare.sh, on the events that
// bench/wrap_bench.cpp prepared:
//
//   node bench.mjs FIXTURE.json [mine runs]
//
// Prints one JSON object on standard output (rates per second of wall time,
// and *_cpu_* per second of CPU time):
//   unwrap_per_s        JSON.parse + verifyEvent(wrap) + nip59.unwrapEvent
//                       (which checks the seal) + JSON.parse of the envelope
//   mine_attempts_per_s minePow's own per-attempt work, counted exactly
//   mine_ms_per_run     wall time of nip13.minePow at the fixture's bits,
//                       averaged over several runs
import { readFileSync } from 'node:fs';
import { loadNostrTools } from './lib.mjs';

const [fixturePath, runsArg] = process.argv.slice(2);
if (!fixturePath) {
  console.error('usage: node bench.mjs FIXTURE.json [mine runs]');
  process.exit(2);
}
const { pure, nip59, nip13, utils } = await loadNostrTools();
const { sha256 } = await import('@noble/hashes/sha2.js');

const fx = JSON.parse(readFileSync(fixturePath, 'utf8'));
const sk = utils.hexToBytes(fx.recipient_sec);
const bits = fx.mine_bits;
const runs = Number(runsArg || 4);

// Runs body for about `seconds` of wall time; returns calls per second of
// wall time and of this process's CPU time (the latter is what to compare on
// a machine shared with other work).
function timeFor(seconds, body) {
  let n = 0;
  const cpu0 = process.cpuUsage();
  const start = performance.now();
  const end = start + seconds * 1000;
  while (performance.now() < end) {
    for (let k = 0; k < 16; k++) body(n++);
  }
  const wallS = (performance.now() - start) / 1000;
  const cpu = process.cpuUsage(cpu0);
  return { wall: n / wallS, cpu: n / ((cpu.user + cpu.system) / 1e6) };
}

// Unwrap: fresh objects every time (verifyEvent caches its verdict on the
// object it was given).
const unwrapOnce = (i) => {
  const wrap = JSON.parse(fx.wraps[i % fx.wraps.length]);
  if (!pure.verifyEvent(wrap)) throw new Error('wrap signature');
  const rumor = nip59.unwrapEvent(wrap, sk);
  const env = JSON.parse(rumor.content);
  if (env.v !== 1) throw new Error('envelope');
};
timeFor(0.5, unwrapOnce); // warm-up for the JIT
const unwrapPerS = timeFor(3, unwrapOnce);

// minePow's loop body, with the nonce counted here because minePow itself
// restarts its counter whenever the clock second changes.
const utf8 = new TextEncoder();
const ev = structuredClone(fx.mine_event);
const tag = ['nonce', '0', String(bits)];
ev.tags.push(tag);
let count = 0;
const attempt = () => {
  tag[1] = (++count).toString();
  const hash = sha256(utf8.encode(JSON.stringify([0, ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content])));
  if (hash[0] === 0xff && hash[1] === 0xff) count = 0; // keeps the result alive
};
timeFor(0.5, attempt);
const attemptsPerS = timeFor(3, attempt);

let totalMs = 0;
const mineCpu0 = process.cpuUsage();
for (let r = 0; r < runs; r++) {
  const unsigned = structuredClone(fx.mine_event);
  delete unsigned.id;
  delete unsigned.sig;
  // minePow restarts from the current second, so two runs within one second
  // would find the same nonce again; a different signer per run keeps every
  // search independent (and the bytes hashed the same size).
  unsigned.pubkey = pure.getPublicKey(pure.generateSecretKey());
  const t0 = performance.now();
  const mined = nip13.minePow(unsigned, bits);
  totalMs += performance.now() - t0;
  if (nip13.getPow(mined.id) < bits) throw new Error('minePow returned too few bits');
}

const mineCpu = process.cpuUsage(mineCpu0);

console.log(
  JSON.stringify({
    unwrap_per_s: unwrapPerS.wall,
    unwrap_per_cpu_s: unwrapPerS.cpu,
    mine_attempts_per_s: attemptsPerS.wall,
    mine_attempts_per_cpu_s: attemptsPerS.cpu,
    mine_ms_per_run: totalMs / runs,
    mine_cpu_ms_per_run: (mineCpu.user + mineCpu.system) / 1000 / runs,
    mine_runs: runs,
    mine_bits: bits,
  }),
);
