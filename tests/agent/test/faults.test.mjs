// The simulator's fault switches, each on its own agent behind one relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, startAgent } from './support/harness.mjs';
import { TestClient } from './support/client.mjs';

let relay;
let client;
const agents = [];
// 1..1500, one per line: about 6.4 KB, 16 chunks at 400 bytes each.
const expected = Array.from({ length: 1500 }, (_, i) => `${i + 1}\n`).join('');
const command = 'i=1; while [ $i -le 1500 ]; do echo $i; i=$((i+1)); done';

before(async () => {
  relay = await startRelay();
  client = new TestClient(relay.url);
  await client.connect();
});

after(async () => {
  client?.close();
  await Promise.all(agents.map((a) => a.stop()));
  await relay?.stop();
});

async function agentWith(...args) {
  const a = await startAgent(relay.url, { args: ['--verbose', ...args] });
  agents.push(a);
  return a;
}

const isSorted = (xs) => xs.every((x, i) => i === 0 || xs[i - 1] <= x);
const chunkOrder = (events) => events.filter((e) => /^s\d+$/.test(e)).map((e) => Number(e.slice(1)));

test('lost stream chunks are repaired from the acknowledgements', async () => {
  const a = await agentWith('--chunk-bytes', '400', '--drop', '0.3', '--fault-type', 'stream', '--seed', '7');
  const r = await client.run(a.pk, { shell: 'sh', command });
  assert.equal(r.stdout.toString(), expected);
  assert.equal(r.result.body.exit_code, 0);
  await a.waitOutput(/msg="fault: dropped" type=stream/);
  await a.waitOutput(/msg="resending chunks"/);
});

test('duplicated and reordered chunks are written once, in order', async () => {
  const a = await agentWith('--chunk-bytes', '400', '--duplicate', '0.4', '--reorder', '0.3', '--fault-type', 'stream', '--seed', '3');
  const r = await client.run(a.pk, { shell: 'sh', command });
  assert.equal(r.stdout.toString(), expected);
  assert.ok(r.streamsSeen > r.result.seq, 'some chunk arrived twice');
  assert.equal(isSorted(chunkOrder(r.events)), false, 'some chunk arrived out of order');
});

test('--error-code answers the chosen request type with that error only', async () => {
  const a = await agentWith('--error-code', 'E_DENIED', '--error-type', 'fs.read');
  const denied = await client.request(a.pk, 'fs.read', { path: 'x' });
  assert.equal(denied.type, 'error');
  assert.equal(denied.body.code, 'E_DENIED');
  const pong = await client.request(a.pk, 'sys.ping', { nonce: '00' });
  assert.equal(pong.type, 'sys.pong');
});

test('--silent receives but never answers', async () => {
  const a = await agentWith('--silent');
  const unanswered = assert.rejects(client.request(a.pk, 'sys.ping', { nonce: '01' }, { timeoutMs: 2500 }), /timed out/);
  // The client's wait says nothing about when the agent gets to the ping: a
  // busy machine can take longer than that to receive and log it.
  await a.waitOutput(/msg=received type=sys.ping/);
  await unanswered;
});

test('--allow serves only the listed sender', async () => {
  const a = await agentWith('--allow', client.pk);
  const stranger = new TestClient(relay.url);
  await stranger.connect();
  try {
    await assert.rejects(stranger.request(a.pk, 'sys.ping', { nonce: '02' }, { timeoutMs: 2500 }), /timed out/);
    assert.equal((await client.request(a.pk, 'sys.ping', { nonce: '03' })).type, 'sys.pong');
    await a.waitOutput(new RegExp(`sender not allowed" author=${stranger.pk}`));
  } finally {
    stranger.close();
  }
});

test('a withheld chunk arrives only after the result, and then completes the run', async () => {
  const a = await agentWith('--chunk-bytes', '100', '--withhold', '1', '--withhold-ms', '1500');
  const r = await client.run(a.pk, { shell: 'sh', command: 'i=1; while [ $i -le 100 ]; do echo $i; i=$((i+1)); done' });
  assert.equal(r.stdout.toString(), Array.from({ length: 100 }, (_, i) => `${i + 1}\n`).join(''));
  assert.ok(r.events.indexOf('exec.result') < r.events.indexOf('s1'), r.events.join(' '));
  assert.ok(r.acks.includes(0), 'the client acknowledged up to the gap');
});
