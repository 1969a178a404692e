// The delay proxy against plain UDP peers: the delay it adds each way, the
// share it drops, that each client keeps its own path, and its command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startProxy } from './delayproxy.mjs';

const script = fileURLToPath(new URL('./delayproxy.mjs', import.meta.url));

// A UDP server that records what arrives (with the sender) and echoes it
// (or, as a sink, only records it).
async function echoServer({ echo = true } = {}) {
  const s = dgram.createSocket('udp4');
  const seen = [];
  s.on('message', (m, r) => {
    seen.push({ text: m.toString(), from: r.port, at: performance.now() });
    if (echo) s.send(m, r.port, r.address);
  });
  await new Promise((res) => s.bind(0, '127.0.0.1', res));
  return { port: s.address().port, seen, close: () => s.close() };
}

async function client() {
  const s = dgram.createSocket('udp4');
  const got = [];
  const waiters = [];
  s.on('message', (m) => {
    got.push({ text: m.toString(), at: performance.now() });
    waiters.splice(0).forEach((w) => w());
  });
  await new Promise((res) => s.bind(0, '127.0.0.1', res));
  return {
    got,
    send: (text, port) => s.send(Buffer.from(text), port, '127.0.0.1'),
    // Resolves once n datagrams came back, or after ms.
    waitFor: (n, ms) => new Promise((res) => {
      const t = setTimeout(res, ms);
      const check = () => (got.length >= n ? (clearTimeout(t), res()) : waiters.push(check));
      check();
    }),
    close: () => s.close(),
  };
}

async function proxyTo(port, opts) {
  const p = startProxy({ listen: { host: '127.0.0.1', port: 0 }, target: { host: '127.0.0.1', port }, delayMs: 0, jitterMs: 0, loss: 0, seed: 7, maxSeconds: 60, ...opts });
  const addr = await p.ready;
  return { ...p, port: addr.port };
}

test('each direction takes the delay, so a round trip takes it twice', async (t) => {
  const echo = await echoServer();
  const proxy = await proxyTo(echo.port, { delayMs: 40 });
  const c = await client();
  t.after(() => { c.close(); proxy.close(); echo.close(); });
  const rtts = [];
  for (let i = 0; i < 8; i++) {
    const sent = performance.now();
    c.send(`ping ${i}`, proxy.port);
    await c.waitFor(i + 1, 2000);
    assert.equal(c.got.length, i + 1, `ping ${i} came back`);
    assert.equal(c.got[i].text, `ping ${i}`);
    rtts.push(c.got[i].at - sent);
  }
  // The echo server saw each ping half-way through.
  for (const r of rtts) assert.ok(r >= 79, `round trip ${r.toFixed(1)} ms is under twice the delay`);
  rtts.sort((a, b) => a - b);
  assert.ok(rtts[4] < 80 + 60, `median round trip ${rtts[4].toFixed(1)} ms is far above twice the delay`);
});

test('loss drops about the chosen share, the rest arrive in order, and a seed repeats it', async (t) => {
  const runs = [];
  for (const [loss, seed] of [[0, 1], [0.3, 11], [0.3, 11]]) {
    const echo = await echoServer({ echo: false });
    const proxy = await proxyTo(echo.port, { loss, seed, delayMs: 5 });
    const c = await client();
    t.after(() => { c.close(); proxy.close(); echo.close(); });
    const n = 400;
    // Paced, so no socket buffer overflows and every loss is the proxy's.
    for (let i = 0; i < n; i++) {
      c.send(String(i), proxy.port);
      if (i % 10 === 9) await new Promise((r) => setTimeout(r, 2));
    }
    await new Promise((r) => setTimeout(r, 300));
    const arrived = echo.seen.map((s) => Number(s.text));
    assert.equal(proxy.counts.up + proxy.counts.dropped, n, 'every datagram is forwarded or counted as dropped');
    assert.deepEqual(arrived, [...arrived].sort((a, b) => a - b), 'without jitter the order stays');
    runs.push({ loss, arrived });
  }
  assert.equal(runs[0].arrived.length, 400);
  const share = 1 - runs[1].arrived.length / 400;
  assert.ok(share > 0.2 && share < 0.4, `dropped ${share} of the datagrams at loss 0.3`);
  assert.deepEqual(runs[1].arrived, runs[2].arrived, 'the same seed drops the same datagrams');
});

test('jitter moves each datagram within delay ± jitter', async (t) => {
  const echo = await echoServer();
  const proxy = await proxyTo(echo.port, { delayMs: 30, jitterMs: 20, seed: 3 });
  const c = await client();
  t.after(() => { c.close(); proxy.close(); echo.close(); });
  const sent = new Map();
  for (let i = 0; i < 60; i++) {
    sent.set(String(i), performance.now());
    c.send(String(i), proxy.port);
    await new Promise((r) => setTimeout(r, 2));
  }
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(echo.seen.length, 60);
  const oneWay = echo.seen.map((s) => s.at - sent.get(s.text));
  for (const d of oneWay) assert.ok(d >= 9, `one way ${d.toFixed(1)} ms is below delay - jitter`);
  assert.ok(Math.max(...oneWay) - Math.min(...oneWay) > 10, 'jitter spreads the delays');
});

test('two clients keep their own path through the proxy', async (t) => {
  const echo = await echoServer();
  const proxy = await proxyTo(echo.port, { delayMs: 1 });
  const a = await client();
  const b = await client();
  t.after(() => { a.close(); b.close(); proxy.close(); echo.close(); });
  a.send('from a', proxy.port);
  b.send('from b', proxy.port);
  await Promise.all([a.waitFor(1, 2000), b.waitFor(1, 2000)]);
  assert.deepEqual(a.got.map((g) => g.text), ['from a']);
  assert.deepEqual(b.got.map((g) => g.text), ['from b']);
  assert.equal(new Set(echo.seen.map((s) => s.from)).size, 2, 'the target sees two senders');
  assert.equal(proxy.counts.clients, 2);
});

function run(args, ms = 5000) {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, [script, ...args]);
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    const t = setTimeout(() => p.kill('SIGKILL'), ms);
    p.on('exit', (code) => { clearTimeout(t); resolve({ code, out, err }); });
  });
}

test('a cut line drops everything, what was on its way too, until it is mended', async (t) => {
  const echo = await echoServer();
  const proxy = await proxyTo(echo.port, { delayMs: 30 });
  const c = await client();
  t.after(() => { c.close(); proxy.close(); echo.close(); });
  c.send('before', proxy.port);
  await c.waitFor(1, 2000);
  c.send('in flight', proxy.port);
  proxy.setCut(true);
  for (let i = 0; i < 5; i++) c.send(`while cut ${i}`, proxy.port);
  await c.waitFor(2, 300);
  proxy.setCut(false);
  c.send('after', proxy.port);
  await c.waitFor(2, 2000);
  assert.deepEqual(c.got.map((g) => g.text), ['before', 'after']);
  assert.deepEqual(echo.seen.map((g) => g.text), ['before', 'after']);
  assert.equal(proxy.counts.dropped, 6);
});

test('the command line refuses bad values and ends by itself after --max-seconds', async () => {
  for (const args of [[], ['--target', 'nohost'], ['--target', '127.0.0.1:1', '--loss', '1.5'],
    ['--target', '127.0.0.1:1', '--delay-ms', '-1'], ['--target', '127.0.0.1:70000'], ['--target', '127.0.0.1:1', '--bogus']]) {
    const r = await run(args);
    assert.equal(r.code, 2, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, /^delayproxy: /);
  }
  const r = await run(['--target', '127.0.0.1:9', '--max-seconds', '1']);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, /^delayproxy listening 127\.0\.0\.1:\d+\n$/);
  assert.match(r.err, /up 0 down 0 dropped 0 clients 0/);
});
