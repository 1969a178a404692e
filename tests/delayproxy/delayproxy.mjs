#!/usr/bin/env node
// A distance for tests and benchmarks on one machine (the kernel here has no
// netem): a UDP proxy that holds every datagram for a one-way delay (with
// optional jitter) and drops a chosen fraction, in both directions. Put it
// between a WebRTC peer and its TURN server: the peer's TURN address is the
// proxy's, and everything that peer sends or receives through the relay
// takes the delay twice per round trip.
//
//   node delayproxy.mjs --target HOST:PORT [--listen HOST:PORT] [--delay-ms N]
//                       [--jitter-ms N] [--loss F] [--seed N] [--max-seconds N]
//
// Prints "delayproxy listening HOST:PORT" on stdout once it receives; at the
// end (SIGTERM, SIGINT or --max-seconds, default 900) it prints its counts
// on stderr and exits. SIGUSR2 cuts the line (every datagram is dropped, as
// when a network goes away without a word) and the next SIGUSR2 mends it;
// each says "delayproxy cut" or "delayproxy mended" on stdout. Each client address gets its own upstream socket, so
// the target sees as many clients as there are.
import dgram from 'node:dgram';

const USAGE = 'usage: delayproxy.mjs --target HOST:PORT [--listen HOST:PORT] [--delay-ms N] [--jitter-ms N] [--loss F] [--seed N] [--max-seconds N]';

function die(msg) {
  process.stderr.write(`delayproxy: ${msg}\n${USAGE}\n`);
  process.exit(2);
}

function hostPort(text, what) {
  const m = /^(.*):(\d{1,5})$/.exec(text ?? '');
  if (!m || Number(m[2]) > 65535) die(`${what} must be HOST:PORT, not ${JSON.stringify(text)}`);
  return { host: m[1].replace(/^\[|\]$/g, ''), port: Number(m[2]) };
}

function number(text, what, min, max) {
  const v = Number(text);
  if (text === undefined || text === '' || !Number.isFinite(v) || v < min || v > max) {
    die(`${what} must be a number from ${min} to ${max}, not ${JSON.stringify(text)}`);
  }
  return v;
}

export function parseArgs(argv) {
  const o = { listen: { host: '127.0.0.1', port: 0 }, target: null, delayMs: 0, jitterMs: 0, loss: 0, seed: 1, maxSeconds: 900 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => argv[++i];
    switch (a) {
      case '--target': o.target = hostPort(val(), '--target'); break;
      case '--listen': o.listen = hostPort(val(), '--listen'); break;
      case '--delay-ms': o.delayMs = number(val(), '--delay-ms', 0, 10000); break;
      case '--jitter-ms': o.jitterMs = number(val(), '--jitter-ms', 0, 10000); break;
      case '--loss': o.loss = number(val(), '--loss', 0, 1); break;
      case '--seed': o.seed = number(val(), '--seed', 0, 2 ** 31); break;
      case '--max-seconds': o.maxSeconds = number(val(), '--max-seconds', 1, 86400); break;
      case '-h': case '--help': process.stdout.write(`${USAGE}\n`); process.exit(0); break;
      default: die(`unknown argument ${JSON.stringify(a)}`);
    }
  }
  if (!o.target) die('--target is needed');
  return o;
}

// A small seeded generator (mulberry32), so a loss pattern can be repeated.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Datagrams waiting for their time, in due order, sent by one timer.
class Line {
  constructor() {
    this.q = [];
    this.timer = null;
  }
  push(due, send) {
    let i = this.q.length;
    while (i > 0 && this.q[i - 1].due > due) i--;  // jitter only: most land at the end
    this.q.splice(i, 0, { due, send });
    if (i === 0) this.arm();
  }
  arm() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.q.length) return;
    this.timer = setTimeout(() => this.fire(), Math.max(0, this.q[0].due - performance.now()));
  }
  fire() {
    this.timer = null;
    const now = performance.now();
    while (this.q.length && this.q[0].due <= now + 0.5) this.q.shift().send();
    this.arm();
  }
  stop() {
    if (this.timer) clearTimeout(this.timer);
    this.q = [];
  }
}

export function startProxy(o, log = () => {}) {
  const rand = random(o.seed);
  const counts = { up: 0, down: 0, dropped: 0, clients: 0 };
  const line = new Line();
  const clients = new Map();  // "addr|port" -> upstream socket
  const listen = dgram.createSocket(o.listen.host.includes(':') ? 'udp6' : 'udp4');

  const state = { cut: false };
  const hold = (send, dir) => {
    if (state.cut || (o.loss > 0 && rand() < o.loss)) {
      counts.dropped++;
      return;
    }
    counts[dir]++;
    const jitter = o.jitterMs > 0 ? (rand() * 2 - 1) * o.jitterMs : 0;
    const delay = Math.max(0, o.delayMs + jitter);
    if (delay === 0) send();
    else line.push(performance.now() + delay, send);
  };

  listen.on('message', (msg, rinfo) => {
    const key = `${rinfo.address}|${rinfo.port}`;
    let up = clients.get(key);
    if (!up) {
      up = dgram.createSocket(o.target.host.includes(':') ? 'udp6' : 'udp4');
      up.on('message', (back) => hold(() => listen.send(back, rinfo.port, rinfo.address), 'down'));
      up.on('error', (e) => log(`upstream ${key}: ${e.message}`));
      up.bind(0, o.target.host.includes(':') ? '::1' : '127.0.0.1');
      clients.set(key, up);
      counts.clients++;
    }
    hold(() => up.send(msg, o.target.port, o.target.host), 'up');
  });
  listen.on('error', (e) => log(`listen: ${e.message}`));

  const ready = new Promise((resolve, reject) => {
    listen.once('listening', () => resolve(listen.address()));
    listen.once('error', reject);
  });
  listen.bind(o.listen.port, o.listen.host);

  const close = () => {
    line.stop();
    for (const s of clients.values()) s.close();
    clients.clear();
    try { listen.close(); } catch { /* already closed */ }
  };
  const setCut = (cut) => {
    state.cut = cut;
    if (cut) line.stop();  // what was on its way is lost as well
  };
  return { ready, counts, close, setCut, isCut: () => state.cut };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const o = parseArgs(process.argv.slice(2));
  const p = startProxy(o, (m) => process.stderr.write(`delayproxy: ${m}\n`));
  const end = () => {
    p.close();
    const c = p.counts;
    process.stderr.write(`delayproxy: up ${c.up} down ${c.down} dropped ${c.dropped} clients ${c.clients}\n`);
    process.exit(0);
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  process.on('SIGUSR2', () => {
    p.setCut(!p.isCut());
    process.stdout.write(`delayproxy ${p.isCut() ? 'cut' : 'mended'}\n`);
  });
  setTimeout(end, o.maxSeconds * 1000).unref();
  p.ready.then((a) => {
    const host = a.family === 'IPv6' ? `[${a.address}]` : a.address;
    process.stdout.write(`delayproxy listening ${host}:${a.port}\n`);
  }, (e) => die(`cannot listen on ${o.listen.host}:${o.listen.port}: ${e.message}`));
}
