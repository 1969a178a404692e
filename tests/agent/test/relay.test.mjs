// The local relay behaves as NIP-01 says, and answers from fresh state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { spawnSync } from 'node:child_process';
import { startRelay } from './support/harness.mjs';
import { relayScript } from '../../relay/harness.mjs';

let relay;
let ws;
const inbox = [];
const waiters = new Set();
const sk = generateSecretKey();

function next(pred, what) {
  const i = inbox.findIndex(pred);
  if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => { waiters.delete(w); reject(new Error(`timed out waiting for ${what}`)); }, 5000);
    const w = (m) => {
      if (!pred(m)) return false;
      clearTimeout(t);
      waiters.delete(w);
      resolve(m);
      return true;
    };
    waiters.add(w);
  });
}

const send = (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m));
const note = (content, tag = 'relaytest') => finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [['t', tag]], content }, sk);

async function query(subId) {
  send(['REQ', subId, { kinds: [1], '#t': ['relaytest'] }]);
  const got = [];
  for (;;) {
    const m = await next((x) => x[1] === subId && (x[0] === 'EVENT' || x[0] === 'EOSE'), `${subId} results`);
    if (m[0] === 'EOSE') return got.map((e) => e.content).sort();
    got.push(m[2]);
  }
}

before(async () => {
  relay = await startRelay();
  ws = new WebSocket(relay.url);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    for (const w of [...waiters]) if (w(m)) return;
    inbox.push(m);
  });
});

after(async () => {
  ws?.terminate();
  await relay?.stop();
});

test('ready line names a loopback URL on the chosen port', () => {
  assert.match(relay.url, /^ws:\/\/127\.0\.0\.1:\d+$/);
});

test('stores, serves and re-serves events without stale caching', async () => {
  const a = note('a');
  send(['EVENT', a]);
  assert.deepEqual(await next((m) => m[0] === 'OK' && m[1] === a.id, 'OK a'), ['OK', a.id, true, '']);
  assert.deepEqual(await query('q1'), ['a']);
  const b = note('b');
  send(['EVENT', b]);
  await next((m) => m[0] === 'OK' && m[1] === b.id, 'OK b');
  // The same filter again at once must see b too.
  assert.deepEqual(await query('q2'), ['a', 'b']);
});

test('live subscriptions get new events after EOSE', async () => {
  send(['REQ', 'live', { kinds: [1], '#t': ['livetest'] }]);
  await next((m) => m[0] === 'EOSE' && m[1] === 'live', 'EOSE live');
  const c = note('c', 'livetest');
  send(['EVENT', c]);
  const got = await next((m) => m[0] === 'EVENT' && m[1] === 'live', 'live event');
  assert.equal(got[2].id, c.id);
  send(['CLOSE', 'live']);
});

test('rejects forged and malformed events with an OK false', async () => {
  const d = note('d');
  const forged = { ...d, content: 'tampered' };
  send(['EVENT', forged]);
  const okForged = await next((m) => m[0] === 'OK' && m[1] === forged.id, 'OK forged');
  assert.equal(okForged[2], false);

  const badSig = { ...d, sig: '00'.repeat(64) };
  send(['EVENT', badSig]);
  const okSig = await next((m) => m[0] === 'OK' && m[1] === d.id, 'OK bad sig');
  assert.equal(okSig[2], false);

  send(['EVENT', { id: 'x'.repeat(64), kind: 'one' }]);
  const okMalformed = await next((m) => m[0] === 'OK' && m[1] === 'x'.repeat(64), 'OK malformed');
  assert.equal(okMalformed[2], false);
  assert.match(okMalformed[3], /^invalid: /);

  send('not json');
  assert.equal((await next((m) => m[0] === 'NOTICE', 'NOTICE'))[0], 'NOTICE');
});

test('a re-published event is acknowledged again as a duplicate', async () => {
  const e = note('e');
  send(['EVENT', e]);
  await next((m) => m[0] === 'OK' && m[1] === e.id, 'first OK');
  send(['EVENT', e]);
  const again = await next((m) => m[0] === 'OK' && m[1] === e.id, 'second OK');
  assert.equal(again[2], true);
  assert.match(again[3], /^duplicate:/);
});

// A fresh socket whose messages are kept with their arrival time.
async function timedSocket(url) {
  const s = new WebSocket(url);
  const got = [];
  const waiters = new Set();
  // Listening before the socket opens: a relay's first message (an AUTH
  // challenge) can come in the same read as the handshake's answer.
  s.on('message', (d) => {
    got.push({ m: JSON.parse(d.toString()), at: performance.now() });
    for (const w of [...waiters]) w();
  });
  await new Promise((resolve, reject) => { s.once('open', resolve); s.once('error', reject); });
  const wait = (pred, what) => new Promise((resolve, reject) => {
    const check = () => {
      const hit = got.find((x) => pred(x.m));
      if (!hit) return;
      clearTimeout(t);
      waiters.delete(check);
      resolve(hit);
    };
    const t = setTimeout(() => { waiters.delete(check); reject(new Error(`timed out waiting for ${what}`)); }, 5000);
    waiters.add(check);
    check();
  });
  return { send: (m) => s.send(JSON.stringify(m)), wait, close: () => s.terminate() };
}

// Publishes one note with a live subscriber on a second socket; returns how
// long after the EVENT the OK and the subscriber's copy arrived.
async function publishTimed(url, tag) {
  const sub = await timedSocket(url);
  const pub = await timedSocket(url);
  try {
    sub.send(['REQ', 'delay', { kinds: [1], '#t': [tag] }]);
    await sub.wait((m) => m[0] === 'EOSE' && m[1] === 'delay', 'EOSE');
    const ev = note('timed', tag);
    const sent = performance.now();
    pub.send(['EVENT', ev]);
    const ok = await pub.wait((m) => m[0] === 'OK' && m[1] === ev.id, 'OK');
    const copy = await sub.wait((m) => m[0] === 'EVENT' && m[2].id === ev.id, 'subscriber copy');
    assert.equal(ok.m[2], true);
    return { ok: ok.at - sent, delivered: copy.at - sent };
  } finally {
    sub.close();
    pub.close();
  }
}

test('--no-ok stores and delivers the event but never acknowledges it', async () => {
  const mute = await startRelay({ args: ['--no-ok'] });
  const sub = await timedSocket(mute.url);
  const pub = await timedSocket(mute.url);
  try {
    sub.send(['REQ', 'mute', { kinds: [1], '#t': ['nook'] }]);
    await sub.wait((m) => m[0] === 'EOSE' && m[1] === 'mute', 'EOSE');
    const ev = note('unacknowledged', 'nook');
    pub.send(['EVENT', ev]);
    await sub.wait((m) => m[0] === 'EVENT' && m[2].id === ev.id, 'subscriber copy');
    // A REQ answered after the EVENT: had an OK been sent, it would be here
    // before this EOSE on the same socket.
    const seen = [];
    pub.send(['REQ', 'after', { ids: [ev.id] }]);
    await pub.wait((m) => { seen.push(m); return m[0] === 'EOSE' && m[1] === 'after'; }, 'EOSE after the event');
    assert.ok(seen.some((m) => m[0] === 'EVENT' && m[2].id === ev.id), 'the event was stored');
    assert.ok(!seen.some((m) => m[0] === 'OK'), `an OK was sent: ${JSON.stringify(seen)}`);
  } finally {
    sub.close();
    pub.close();
    await mute.stop();
  }
});

test('--notice-instead-of-ok answers an EVENT with a NOTICE, neither storing nor acknowledging it', async () => {
  const curt = await startRelay({ args: ['--notice-instead-of-ok'] });
  const pub = await timedSocket(curt.url);
  try {
    const ev = note('turned away', 'notice');
    pub.send(['EVENT', ev]);
    const notice = await pub.wait((m) => m[0] === 'NOTICE', 'NOTICE');
    assert.equal(typeof notice.m[1], 'string');
    assert.ok(notice.m[1].length > 0);
    // Answered in order on the same socket: an OK or a stored copy would be
    // here before this EOSE.
    const seen = [];
    pub.send(['REQ', 'after', { ids: [ev.id] }]);
    await pub.wait((m) => { seen.push(m); return m[0] === 'EOSE' && m[1] === 'after'; }, 'EOSE after the event');
    assert.ok(!seen.some((m) => m[0] === 'OK'), `an OK was sent: ${JSON.stringify(seen)}`);
    assert.ok(!seen.some((m) => m[0] === 'EVENT'), `the event was stored: ${JSON.stringify(seen)}`);
  } finally {
    pub.close();
    await curt.stop();
  }
  // Without the switch the same relay takes the event.
  const plain = await timedSocket(relay.url);
  try {
    const ev = note('taken', 'notice');
    plain.send(['EVENT', ev]);
    const ok = await plain.wait((m) => m[0] === 'OK' && m[1] === ev.id, 'OK');
    assert.equal(ok.m[2], true);
  } finally {
    plain.close();
  }
});

// The relay's information document as a client reads it: an HTTP GET of the
// relay's address asking for application/nostr+json.
async function infoDocument(wsUrl, accept = 'application/nostr+json') {
  const res = await fetch(wsUrl.replace(/^ws:/, 'http:'), { headers: { Accept: accept } });
  return { status: res.status, type: res.headers.get('content-type'), body: await res.text() };
}

test('the information document states what the --info options say, and only to a nostr+json GET', async () => {
  const plain = await infoDocument(relay.url);
  assert.equal(plain.status, 200);
  assert.equal(plain.type, 'application/nostr+json');
  const base = JSON.parse(plain.body).limitation;
  assert.deepEqual(base, { max_message_length: 1 << 20, auth_required: false, payment_required: false, restricted_writes: false });
  assert.equal((await infoDocument(relay.url, 'text/html')).status, 426);

  const stating = await startRelay({
    args: ['--auth', '--info-max-message', '4096', '--info-max-content', '2000', '--info-payment', '--info-min-pow', '21'],
  });
  try {
    const doc = await infoDocument(stating.url);
    assert.equal(doc.status, 200);
    assert.deepEqual(JSON.parse(doc.body).limitation, {
      max_message_length: 4096,
      max_content_length: 2000,
      auth_required: true,
      payment_required: true,
      restricted_writes: true,
      min_pow_difficulty: 21,
    });
  } finally {
    await stating.stop();
  }
  for (const bad of [['--info-max-content', '0'], ['--info-max-content', 'x'], ['--info-min-pow', '-1'], ['--info-max-message', '1.5']]) {
    const r = spawnSync(process.execPath, [relayScript, '--port', '0', ...bad], { encoding: 'utf8' });
    assert.equal(r.status, 2, `${bad.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, new RegExp(bad[0]));
  }
});

test('--ok-delay holds back only the OK, and a bad value is a usage error', async () => {
  const slow = await startRelay({ args: ['--ok-delay', '300'] });
  try {
    const held = await publishTimed(slow.url, 'okdelay');
    assert.ok(held.ok >= 300, `OK after ${held.ok.toFixed(0)} ms`);
    assert.ok(held.delivered < held.ok, `subscriber got the event after ${held.delivered.toFixed(0)} ms, the OK after ${held.ok.toFixed(0)} ms`);
  } finally {
    await slow.stop();
  }
  // Without the switch the same OK is not held back.
  const fast = await publishTimed(relay.url, 'okdelay');
  assert.ok(fast.ok < 300, `OK after ${fast.ok.toFixed(0)} ms`);

  for (const bad of ['-1', '1.5', 'soon']) {
    const r = spawnSync(process.execPath, [relayScript, '--port', '0', '--ok-delay', bad], { encoding: 'utf8' });
    assert.equal(r.status, 2, `--ok-delay ${bad}`);
    assert.match(r.stderr, /--ok-delay/);
  }
});

test('--auth: sign-in first, and gift wraps reach only their signed-in recipient', async () => {
  const gated = await startRelay({ args: ['--auth'] });
  const me = generateSecretKey();
  const other = generateSecretKey();
  const mePub = getPublicKey(me);
  const otherPub = getPublicKey(other);
  const a = await timedSocket(gated.url);
  const b = await timedSocket(gated.url);
  const signIn = async (s, key) => {
    const challenge = (await s.wait((m) => m[0] === 'AUTH', 'challenge')).m[1];
    const auth = finalizeEvent({ kind: 22242, created_at: Math.floor(Date.now() / 1000), content: '',
      tags: [['relay', gated.url], ['challenge', challenge]] }, key);
    s.send(['AUTH', auth]);
    const ok = await s.wait((m) => m[0] === 'OK' && m[1] === auth.id, 'AUTH OK');
    assert.equal(ok.m[2], true, ok.m[3]);
  };
  const wrapFor = (pubkey, content) => finalizeEvent({ kind: 1059, created_at: Math.floor(Date.now() / 1000),
    tags: [['p', pubkey]], content }, generateSecretKey());
  try {
    // Before sign-in: writes refused, wrap reads closed, both "auth-required:".
    const early = wrapFor(mePub, 'too early');
    a.send(['EVENT', early]);
    const refused = await a.wait((m) => m[0] === 'OK' && m[1] === early.id, 'OK for the early event');
    assert.equal(refused.m[2], false);
    assert.match(refused.m[3], /^auth-required: /);
    a.send(['REQ', 'early', { kinds: [1059], '#p': [mePub] }]);
    assert.match((await a.wait((m) => m[0] === 'CLOSED' && m[1] === 'early', 'CLOSED early')).m[2], /^auth-required: /);

    await signIn(a, me);
    await signIn(b, other);
    // Another key's wraps: restricted, even signed in.
    a.send(['REQ', 'theirs', { kinds: [1059], '#p': [otherPub] }]);
    assert.match((await a.wait((m) => m[0] === 'CLOSED' && m[1] === 'theirs', 'CLOSED theirs')).m[2], /^restricted: /);

    // Signed in, each key gets the wraps addressed to it, whoever wrote them.
    a.send(['REQ', 'mine', { kinds: [1059], '#p': [mePub] }]);
    await a.wait((m) => m[0] === 'EOSE' && m[1] === 'mine', 'EOSE mine');
    const mine = wrapFor(mePub, 'for me');
    b.send(['EVENT', mine]);
    assert.equal((await b.wait((m) => m[0] === 'OK' && m[1] === mine.id, 'OK mine')).m[2], true);
    await a.wait((m) => m[0] === 'EVENT' && m[1] === 'mine' && m[2].id === mine.id, 'my wrap');
    // Events of other kinds are not gated once signed in.
    b.send(['REQ', 'notes', { kinds: [1], authors: [otherPub] }]);
    await b.wait((m) => m[0] === 'EOSE' && m[1] === 'notes', 'EOSE notes');

    // A second key signed in on the same connection adds to the first
    // (NIP-42: the connection counts as every key): wraps for either, or
    // both in one filter, are served; a third key's still are not.
    const third = getPublicKey(generateSecretKey());
    a.send(['REQ', 'both-early', { kinds: [1059], '#p': [mePub, otherPub] }]);
    assert.match((await a.wait((m) => m[0] === 'CLOSED' && m[1] === 'both-early', 'CLOSED both-early')).m[2], /^restricted: /);
    const challenge = (await a.wait((m) => m[0] === 'AUTH', 'challenge')).m[1];
    const second = finalizeEvent({ kind: 22242, created_at: Math.floor(Date.now() / 1000), content: '',
      tags: [['relay', gated.url], ['challenge', challenge]] }, other);
    a.send(['AUTH', second]);
    assert.equal((await a.wait((m) => m[0] === 'OK' && m[1] === second.id, 'second AUTH OK')).m[2], true);
    a.send(['REQ', 'both', { kinds: [1059], '#p': [mePub, otherPub] }]);
    await a.wait((m) => m[0] === 'EOSE' && m[1] === 'both', 'EOSE both');
    a.send(['REQ', 'still-mine', { kinds: [1059], '#p': [mePub] }]);
    await a.wait((m) => m[0] === 'EOSE' && m[1] === 'still-mine', 'EOSE still-mine');
    a.send(['REQ', 'third', { kinds: [1059], '#p': [mePub, third] }]);
    assert.match((await a.wait((m) => m[0] === 'CLOSED' && m[1] === 'third', 'CLOSED third')).m[2], /^restricted: /);
  } finally {
    a.close();
    b.close();
    await gated.stop();
  }
});
