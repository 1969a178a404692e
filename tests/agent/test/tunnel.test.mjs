// Tunnels through the real relay: a WebRTC offerer with the multiplexer's
// offering end against the simulator's answering end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import net from 'node:net';
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import wrtc from '@roamhq/wrtc';
import { agentScript, startRelay, startAgent } from './support/harness.mjs';
import { TestClient } from './support/client.mjs';
import { dial, readAll, readUntil } from './support/offerer.mjs';
import {
  KIND_FORWARD, KIND_PROXY_TCP, KIND_PROXY_UDP, KIND_SHELL, INITIAL_WINDOW,
} from '../lib/mux.mjs';
import { UdpFramer, encodeUdpFrame } from '../lib/udpframe.mjs';

let relay;
let agent; // loopback-only, serves tunnels
let refuser; // --rtc-refuse
let faulty; // kills the connection after 540000 bytes; stalls stream 1's credit
let client;
let echo; // TCP echo server
let udpEcho;
let closedPort; // a port nobody listens on (nor will while the tests run)

const id4 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};

// A port below 1024 on which a connection is refused now. A port that was
// free a moment ago could be taken by a test running beside this one; one of
// these only a privileged program could start listening on, and no test
// does. (Port 1 is left out: a case below needs it as a second one.)
async function refusingLowPort() {
  for (let port = 2; port < 1024; port++) {
    const refused = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => {
        c.destroy();
        resolve(false);
      });
      c.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
    });
    if (refused) return port;
  }
  throw new Error('every port below 1024 accepts connections');
}

before(async () => {
  relay = await startRelay();
  [agent, refuser, faulty] = await Promise.all([
    startAgent(relay.url, { args: ['--rtc-loopback-only'] }),
    startAgent(relay.url, { args: ['--rtc-refuse', 'no tunnels on this machine'] }),
    startAgent(relay.url, { args: ['--rtc-loopback-only', '--rtc-kill-after', '540000', '--rtc-stall-credit', '1'] }),
  ]);
  client = new TestClient(relay.url);
  await client.connect();
  echo = net.createServer({ allowHalfOpen: true }, (s) => {
    s.on('error', () => {});
    s.pipe(s);
  });
  echo.listen(0, '127.0.0.1');
  await once(echo, 'listening');
  udpEcho = dgram.createSocket('udp4');
  udpEcho.on('message', (msg, r) => udpEcho.send(Buffer.concat([Buffer.from('echo:'), msg]), r.port, r.address));
  udpEcho.bind(0, '127.0.0.1');
  await once(udpEcho, 'listening');
  closedPort = await refusingLowPort();
});

after(async () => {
  client?.close();
  echo?.close();
  udpEcho?.close();
  await Promise.all([agent?.stop(), refuser?.stop(), faulty?.stop()]);
  await relay?.stop();
});

test('forward: byte-exact echo past the credit window, refused and undeclared targets end without a byte', { timeout: 30000 }, async () => {
  const port = echo.address().port;
  const t = await dial(client, agent.pk, {
    forwards: [
      { id: 7, remote_host: '127.0.0.1', remote_port: port },
      { id: 9, remote_host: '127.0.0.1', remote_port: closedPort },
    ],
  });
  try {
    // Loopback-only: the answer names no other address.
    const cands = t.answer.body.sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:'));
    assert.ok(cands.length > 0);
    for (const c of cands) assert.match(c.split(' ')[4], /^127\./, c);
    assert.equal(t.answer.body.ice_ttl, 30);
    assert.equal(t.answer.rid, t.offer.id);

    // Two streams at once, each well past the 256 KiB initial window, so
    // the agent has to return credit as its target consumes.
    const payloads = [randomBytes(1 << 20), randomBytes(700000)];
    const results = await Promise.all(payloads.map(async (data) => {
      const st = t.mux.openStream(KIND_FORWARD, id4(7));
      const got = readAll(st);
      st.end(data);
      return got;
    }));
    results.forEach((got, i) => assert.ok(got.equals(payloads[i]), `stream ${i}: ${got.length} of ${payloads[i].length} bytes`));

    for (const payload of [id4(9), id4(8), Buffer.from([0, 7])]) {
      const st = t.mux.openStream(KIND_FORWARD, payload);
      assert.equal((await readAll(st)).length, 0, `open payload ${payload.toString('hex')}`);
    }
  } finally {
    await t.close();
  }
});

test('proxy TCP and UDP round trips', { timeout: 30000 }, async () => {
  const t = await dial(client, agent.pk);
  try {
    const data = randomBytes(300000);
    const st = t.mux.openStream(KIND_PROXY_TCP, Buffer.from(`127.0.0.1:${echo.address().port}`));
    const got = readAll(st);
    st.end(data);
    assert.ok((await got).equals(data));

    for (const bad of [`127.0.0.1:${closedPort}`, 'no-port', '127.0.0.1:0']) {
      const s = t.mux.openStream(KIND_PROXY_TCP, Buffer.from(bad));
      assert.equal((await readAll(s)).length, 0, bad);
    }

    const u = t.mux.openStream(KIND_PROXY_UDP);
    const framer = new UdpFramer();
    const frames = [];
    const arrived = new Promise((resolve) => {
      u.on('data', (d) => {
        frames.push(...framer.push(d));
        if (frames.length >= 2) resolve();
      });
    });
    // Two datagrams in one write, and one split across writes: framing
    // must not depend on how the bytes are cut.
    const uport = udpEcho.address().port;
    const f1 = encodeUdpFrame('127.0.0.1', uport, Buffer.from('one'));
    const f2 = encodeUdpFrame('localhost', uport, randomBytes(1200));
    u.write(Buffer.concat([f1, f2.subarray(0, 5)]));
    u.write(f2.subarray(5));
    await arrived;
    const texts = frames.map((f) => `${f.host}:${f.port}`);
    assert.deepEqual(texts, [`127.0.0.1:${uport}`, `127.0.0.1:${uport}`]);
    const bodies = frames.map((f) => f.data.toString('latin1')).sort((a, b) => a.length - b.length);
    assert.equal(bodies[0], 'echo:one');
    assert.equal(bodies[1].length, 5 + 1200);
    u.destroy();
  } finally {
    await t.close();
  }
});

test('shell stream runs an interactive sh only when the offer asked for one', { timeout: 30000 }, async () => {
  const t = await dial(client, agent.pk, { shell: true });
  try {
    const st = t.mux.openStream(KIND_SHELL);
    const out = readUntil(st, (b) => b.includes('tun42nel'));
    st.write('echo tun$((40+2))nel\n');
    assert.match((await out).toString(), /tun42nel/);
    st.write('exit\n');
    await once(st, 'end');
  } finally {
    await t.close();
  }
  const plain = await dial(client, agent.pk);
  try {
    const st = plain.mux.openStream(KIND_SHELL);
    assert.equal((await readAll(st)).length, 0);
  } finally {
    await plain.close();
  }
});

test('a refusing agent answers rtc.close with its reason and the offer session', { timeout: 30000 }, async () => {
  await assert.rejects(dial(client, refuser.pk), (err) => {
    assert.equal(err.reason, 'no tunnels on this machine');
    assert.equal(err.reply.env.type, 'rtc.close');
    return true;
  });
});

test('rtc.close from the client ends the tunnel; one from another sender does not', { timeout: 30000 }, async () => {
  const t = await dial(client, agent.pk, { forwards: [{ id: 1, remote_host: '127.0.0.1', remote_port: echo.address().port }] });
  const stranger = new TestClient(relay.url);
  await stranger.connect();
  try {
    await stranger.publish(agent.pk, stranger.envelope('rtc.close', { session: t.session, reason: 'not yours' }));
    const st = t.mux.openStream(KIND_FORWARD, id4(1));
    const got = readUntil(st, (b) => b.length >= 4);
    st.write('ping');
    assert.equal((await got).toString(), 'ping');

    await client.publish(agent.pk, client.envelope('rtc.close', { session: t.session, reason: 'client closed' }));
    await t.channelClosed;
    await t.mux.done;
    await once(st, 'end');
  } finally {
    stranger.close();
    t.pc.close();
  }
});

// A client that closes its tunnel closes the channel directly and sends
// rtc.close through the relay; the channel's end often comes first. The
// close that follows is still heard as the client's.
test('rtc.close after the client\'s channel already ended still says the client closed it', { timeout: 30000 }, async () => {
  const t = await dial(client, agent.pk);
  const ended = agent.waitOutput(new RegExp(`"tunnel ended".*${t.session}.*data channel closed`));
  t.pc.close();
  await ended;
  await client.publish(agent.pk, client.envelope('rtc.close', { session: t.session, reason: 'client closed' }));
  await agent.waitOutput(new RegExp(`${t.session}.*closed by the client \\(client closed\\)`));
});

test('--rtc-map reaches a loopback target on another port; other ports and bad maps are left alone', { timeout: 30000 }, async (tc) => {
  const port = echo.address().port;
  const mapped = await startAgent(relay.url, { args: ['--rtc-loopback-only', '--rtc-map', `${closedPort}=${port}`] });
  // Runs even when the test times out, or the agent would keep the file alive.
  tc.after(() => mapped.stop());
  const t = await dial(client, mapped.pk, {
    forwards: [
      { id: 1, remote_host: '127.0.0.1', remote_port: closedPort },
      // Nothing is mapped from port 1 and nothing listens there.
      { id: 2, remote_host: '127.0.0.1', remote_port: 1 },
    ],
  });
  try {
    const cases = [
      [KIND_FORWARD, id4(1), 'forward'],
      [KIND_PROXY_TCP, Buffer.from(`localhost:${closedPort}`), 'proxy'],
    ];
    for (const [kind, payload, what] of cases) {
      const st = t.mux.openStream(kind, payload);
      const got = readAll(st);
      st.end(`through the map (${what})`);
      assert.equal((await got).toString(), `through the map (${what})`, what);
    }
    assert.equal((await readAll(t.mux.openStream(KIND_FORWARD, id4(2)))).length, 0);
  } finally {
    await t.close();
  }
  for (const bad of ['22', '22=0', '0=22', '22=65536', 'a=b', '22=2222=1']) {
    const r = spawnSync(process.execPath, [agentScript, '--rtc-map', bad], { encoding: 'utf8', timeout: 10000 });
    assert.notEqual(r.status, 0, bad);
    assert.match(r.stderr, /--rtc-map needs PORT=LOCALPORT/, bad);
  }
});

test('fault switches: stalled credit stops one stream at the window; the byte limit kills the connection', { timeout: 30000 }, async () => {
  const t = await dial(client, faulty.pk, { forwards: [{ id: 1, remote_host: '127.0.0.1', remote_port: echo.address().port }] });
  try {
    const stalled = t.mux.openStream(KIND_FORWARD, id4(1)); // stream id 1: no credit ever comes back
    assert.equal(stalled.id, 1);
    stalled.on('error', () => {}); // its pending bytes fail when the connection dies
    const echoed = readUntil(stalled, (b) => b.length >= INITIAL_WINDOW);
    stalled.write(randomBytes(INITIAL_WINDOW + 50000));
    assert.equal((await echoed).length, INITIAL_WINDOW);

    // Another stream still moves while stream 1 waits.
    const other = t.mux.openStream(KIND_FORWARD, id4(1));
    other.on('error', () => {});
    const small = readUntil(other, (b) => b.length >= 10);
    other.write('0123456789');
    assert.equal((await small).toString(), '0123456789');
    assert.equal(stalled.sendCredit, 0);

    // 2 x 262154 bytes have crossed; one more frame pushes the total past
    // the limit. It goes in a single frame: the test peer's WebRTC binding
    // can crash its process when a send races the other end's abort, so
    // nothing may still be sending when the agent kills the connection.
    const big = t.mux.openStream(KIND_FORWARD, id4(1));
    let back = 0;
    big.on('data', (d) => { back += d.length; });
    big.on('error', () => {});
    const gone = new Promise((resolve) => big.once('close', resolve));
    big.write(randomBytes(16384));
    await t.channelClosed;
    await t.mux.done;
    await gone;
    assert.equal(back, 0, 'the frame that crossed the limit reached nobody');
    assert.throws(() => t.mux.openStream(KIND_FORWARD, id4(1)), /rtc: mux closed/);
  } finally {
    t.pc.close();
  }
});

// dial() hears of its channel's open only once the agent has closed the
// channel, and sets its close handler after that close went by: an order a
// loaded machine produces now and then. The first ping's send then meets a
// closed channel, and the dial fails as a closed multiplexer.
test('a channel the agent closes before the dial\'s first ping fails the dial as a closed multiplexer', { timeout: 60000 }, async (tc) => {
  const other = await startAgent(relay.url, { args: ['--rtc-loopback-only', '--rtc-other-channel', 'pk1'] });
  const proto = wrtc.RTCPeerConnection.prototype;
  const create = proto.createDataChannel;
  tc.after(() => {
    proto.createDataChannel = create;
    return other.stop();
  });
  let held = 0;
  proto.createDataChannel = function createHeldBack(...args) {
    const ch = create.apply(this, args);
    let onopen = null;
    Object.defineProperty(ch, 'onopen', {
      configurable: true,
      set: (fn) => { onopen = fn; },
      get: () => onopen && ((ev) => {
        const until = Date.now() + 10000;
        const wait = () => {
          if (ch.readyState !== 'closed' && Date.now() < until) return setTimeout(wait, 5);
          held += ch.readyState === 'closed' ? 1 : 0;
          return onopen(ev);
        };
        wait();
      }),
    });
    return ch;
  };
  await assert.rejects(dial(client, other.pk, { timeoutMs: 5000 }), /^Error: rtc: mux closed$/);
  assert.equal(held, 1, 'the open was held back until the channel had closed');
});

test('hostile switches: the connection closed right after the answer; the client\'s channel closed for another', { timeout: 60000 }, async (tc) => {
  const [closer, other] = await Promise.all([
    startAgent(relay.url, { args: ['--rtc-loopback-only', '--rtc-close-after-answer'] }),
    startAgent(relay.url, { args: ['--rtc-loopback-only', '--rtc-other-channel', 'pk1'] }),
  ]);
  tc.after(() => Promise.all([closer.stop(), other.stop()]));

  // The answer comes, the channel never opens.
  await assert.rejects(dial(client, closer.pk, { timeoutMs: 5000 }), /data channel not open within 5000 ms/);

  // "pk0" opens here and is closed from there; a channel "pk1" is opened in
  // its place, and nothing answers on "pk0". Whether this end hears of
  // "pk1" is a race: the close of "pk0" can overtake its open, and the
  // failed dial closes the connection. The agent says what it opened, and a
  // channel that did arrive must be that one.
  const seen = [];
  await assert.rejects(dial(client, other.pk, { timeoutMs: 5000, onChannel: (ch) => seen.push(ch.label) }),
    /rtc: mux closed|no pong within 5000 ms/);
  await other.waitOutput(/msg="fault: closing the client's channel and opening another" .*label=pk1/);
  assert.ok(seen.every((label) => label === 'pk1'), `channels seen: ${seen.join(', ')}`);

  for (const [args, why] of [
    [['--rtc-other-channel', 'pk0'], /--rtc-other-channel needs a label other than "pk0"/],
    [['--rtc-other-channel', ''], /--rtc-other-channel needs a label other than "pk0"/],
  ]) {
    const r = spawnSync(process.execPath, [agentScript, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.notEqual(r.status, 0, args.join(' '));
    assert.match(r.stderr, why, args.join(' '));
  }
});
