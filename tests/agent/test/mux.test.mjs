// The simulator's multiplexer and UDP framing on their own, over an
// in-memory message pipe that records every frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import {
  FLAG_FIN, FRAME_CLOSE, FRAME_DATA, FRAME_OPEN, FRAME_PING, FRAME_PONG, FRAME_WINDOW, INITIAL_WINDOW,
  MAX_FRAME_PAYLOAD, StreamMux, WINDOW_UPDATE_THRESHOLD, encodeFrame, parseFrame,
} from '../lib/mux.mjs';
import { UdpFramer, encodeUdpFrame } from '../lib/udpframe.mjs';

const tick = () => new Promise((r) => setImmediate(r));

// Two ends joined by a pipe; every frame each end sends is kept.
function pair({ onStream } = {}) {
  const sent = { a: [], b: [] };
  let a;
  let b;
  const conn = (name, peer) => ({
    send(buf) {
      const copy = Buffer.from(buf);
      try {
        sent[name].push(parseFrame(copy));
      } catch { /* a malformed frame a test sends on purpose */ }
      setImmediate(() => peer().receive(copy));
    },
    bufferedAmount: () => 0,
    close() {},
  });
  a = new StreamMux(conn('a', () => b));
  b = new StreamMux(conn('b', () => a), { answering: true, onStream });
  return { a, b, sent };
}

test('parseFrame: header and length limits', () => {
  const header = (len, total) => {
    const m = Buffer.alloc(Math.max(total, 12));
    m[0] = FRAME_DATA;
    m.writeUInt32BE(7, 4);
    m.writeUInt32BE(len, 8);
    return m.subarray(0, total);
  };
  assert.equal(parseFrame(header(0, 12)).payload.length, 0);
  assert.throws(() => parseFrame(header(0, 11)), /unexpected EOF/);
  assert.equal(parseFrame(header(MAX_FRAME_PAYLOAD, 12 + MAX_FRAME_PAYLOAD)).payload.length, MAX_FRAME_PAYLOAD);
  assert.throws(() => parseFrame(header(16385, 12 + 16385)), /^Error: rtc: frame length 16385 exceeds max 16384$/);
  assert.throws(() => parseFrame(header(10, 21)), /unexpected EOF/);
  const f = parseFrame(header(3, 30));
  assert.deepEqual([f.type, f.id, f.payload.length], [FRAME_DATA, 7, 3]);
});

test('ids by role, ping answered with the same payload, bad opens ignored, malformed frame ends everything', async () => {
  const opened = [];
  const { a, b, sent } = pair({ onStream: (kind, payload, st) => opened.push([kind, payload.toString(), st.id]) });
  assert.deepEqual([a.openStream(1).id, a.openStream(1).id, a.openStream(3, Buffer.from('x:1')).id], [1, 3, 5]);
  assert.deepEqual([b.openStream(1).id, b.openStream(1).id], [2, 4]);
  a.conn.send(encodeFrame(FRAME_PING, 0, 7, Buffer.from('abc')));
  a.conn.send(encodeFrame(FRAME_OPEN, 0, 9, Buffer.alloc(0))); // empty: nothing
  a.conn.send(encodeFrame(FRAME_OPEN, 0, 1, Buffer.from([2]))); // id in use: nothing
  await tick();
  await tick();
  assert.deepEqual(opened, [[1, '', 1], [1, '', 3], [3, 'x:1', 5]]);
  const pong = sent.b.find((f) => f.type === FRAME_PONG);
  assert.deepEqual([pong.id, pong.payload.toString()], [7, 'abc']);

  const st = b.streams.get(1);
  a.conn.send(Buffer.alloc(11));
  await tick();
  await b.done;
  assert.throws(() => b.openStream(1), /^Error: rtc: mux closed$/);
  await once(st.resume(), 'end');
});

test('credit: writes stop at the window until a grant; grants come in batches as the reader consumes', async () => {
  const streams = [];
  const { a, sent } = pair({ onStream: (k, p, st) => streams.push(st) });
  const st = a.openStream(1);
  let written = false;
  st.write(Buffer.alloc(INITIAL_WINDOW + 1000), () => { written = true; });
  for (let i = 0; i < 5; i++) await tick();
  const dataBytes = () => sent.a.filter((f) => f.type === FRAME_DATA).reduce((n, f) => n + f.payload.length, 0);
  assert.equal(dataBytes(), INITIAL_WINDOW);
  assert.equal(sent.a.filter((f) => f.type === FRAME_DATA).every((f) => f.payload.length <= MAX_FRAME_PAYLOAD), true);
  assert.equal(written, false);

  // Unread data earns no credit back.
  const grantsSent = () => sent.b.filter((f) => f.type === FRAME_WINDOW).map((f) => f.payload.readUInt32BE(0));
  assert.deepEqual(grantsSent(), []);
  const remote = streams[0];
  let got = 0;
  remote.on('data', (d) => { got += d.length; });
  for (let i = 0; i < 20 && got < INITIAL_WINDOW + 1000; i++) await tick();
  assert.equal(got, INITIAL_WINDOW + 1000);
  assert.deepEqual(grantsSent(), [WINDOW_UPDATE_THRESHOLD, WINDOW_UPDATE_THRESHOLD]);
  assert.equal(written, true);
  assert.equal(dataBytes(), INITIAL_WINDOW + 1000);
});

test('half close keeps the other direction; reset drains then ends and fails writes', async () => {
  const streams = [];
  const { a, sent } = pair({ onStream: (k, p, st) => streams.push(st) });
  const st = a.openStream(1);
  st.write('hello');
  st.end();
  await tick();
  await tick();
  const remote = streams[0];
  remote.setEncoding('utf8');
  let got = '';
  remote.on('data', (d) => { got += d; });
  await once(remote, 'end');
  assert.equal(got, 'hello');
  assert.ok(sent.a.some((f) => f.type === FRAME_CLOSE && f.flags === FLAG_FIN));
  remote.write('back');
  assert.equal((await once(st, 'data'))[0].toString(), 'back');

  remote.destroy(); // reset towards a
  const reset = sent.b.find((f) => f.type === FRAME_CLOSE && f.flags === 0);
  assert.equal(reset.id, st.id);
  await once(st, 'close');
  assert.equal(a.streams.size, 0);
});

test('UDP frames: every address type round trips, split anywhere', () => {
  const frames = [
    encodeUdpFrame('192.0.2.1', 53, Buffer.alloc(20, 1)),
    encodeUdpFrame('example.test', 443, Buffer.from('name')),
    encodeUdpFrame('::1', 22, Buffer.alloc(0)),
    encodeUdpFrame('2001:db8::ffff:1.2.3.4', 9, Buffer.from('v6')),
  ];
  assert.deepEqual([...frames[0].subarray(0, 9)], [1, 192, 0, 2, 1, 0, 0x35, 0, 0x14]);
  const all = Buffer.concat(frames);
  for (const cut of [1, 7, 30, all.length - 1]) {
    const f = new UdpFramer();
    const out = [...f.push(all.subarray(0, cut)), ...f.push(all.subarray(cut))];
    assert.deepEqual(out.map((x) => `${x.host}|${x.port}|${x.data.toString('hex')}`), [
      `192.0.2.1|53|${'01'.repeat(20)}`,
      `example.test|443|${Buffer.from('name').toString('hex')}`,
      '0:0:0:0:0:0:0:1|22|',
      `2001:db8:0:0:0:ffff:102:304|9|${Buffer.from('v6').toString('hex')}`,
    ], `cut at ${cut}`);
  }
  assert.throws(() => new UdpFramer().push(Buffer.from([5, 0, 0])), /udp frame bad ATYP 5/);
});
