// Pairing by code, join requests and the hostile hellos, driven by a test
// client whose key derivation uses node:crypto rather than the simulator's
// @noble code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, hkdfSync, randomBytes } from 'node:crypto';
import { getPublicKey } from 'nostr-tools/pure';
import { startRelay, startAgent } from './support/harness.mjs';
import { TestClient } from './support/client.mjs';
import { codeString } from '../lib/paircode.mjs';

let relay;
let client;
const agents = [];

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
  const a = await startAgent(relay.url, { args });
  agents.push(a);
  return a;
}

const hkdf = (secret, info) => Buffer.from(hkdfSync('sha256', secret, 'tindrell-pair-v1', info, 32));
const mac = (key, ...parts) => createHmac('sha256', key).update(Buffer.concat(parts)).digest();
const hex = (s) => Buffer.from(s, 'hex');

function newCode() {
  const secret = randomBytes(5);
  const rendezvousSk = hkdf(secret, 'rendezvous');
  return {
    text: codeString(secret),
    kPair: hkdf(secret, 'master'),
    kSas: hkdf(secret, 'sas'),
    pkR: getPublicKey(new Uint8Array(rendezvousSk)),
  };
}

function sasOf(code, pkA, pkB, nonceC, nonceD) {
  const [x, y] = Buffer.compare(hex(pkA), hex(pkB)) <= 0 ? [pkA, pkB] : [pkB, pkA];
  const m = mac(code.kSas, hex(x), hex(y), hex(nonceC), hex(nonceD));
  return String((m.readUInt32BE(0) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function beacon(code, { nonceC = randomBytes(16).toString('hex'), auth } = {}) {
  const authC = auth ?? mac(code.kPair, Buffer.from('beacon'), hex(client.pk), hex(nonceC)).toString('hex');
  const body = { client_pk: client.pk, client_name: 'test desk', nonce_c: nonceC, proto_v: 1, auth_c: authC };
  await client.publish(code.pkR, client.envelope('pair.beacon', body), 20100);
  return nonceC;
}

const hellosAfter = (n) => client.inbox.filter((it) => it.env.type === 'pair.hello').slice(n);
const validAuth = (code, h, nonceC) =>
  h.auth_d === mac(code.kPair, Buffer.from('hello'), hex(h.device_pk), hex(nonceC), hex(h.nonce_d)).toString('hex');

async function waitLine(agent, re, { timeoutMs = 10000, stream = 'stdout' } = {}) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const m = agent[stream]().match(re);
    if (m) return m;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ${re} in agent output:\n${agent.stdout()}\n${agent.stderr()}`);
}

test('a code with a wrong check character is refused', async () => {
  const text = newCode().text;
  const last = text.at(-1) === '0' ? '1' : '0';
  await assert.rejects(startAgent(relay.url, { args: ['--pair', text.slice(0, -1) + last] }),
    /--pair: pairing code check character does not match/);
});

test('pairs by code: ignores a forged beacon, answers a good one, shows the SAS, acks with its name', async () => {
  const code = newCode();
  const a = await agentWith('--pair', code.text.toLowerCase(), '--pair-name', 'lab-1');
  const seen = hellosAfter(0).length;
  await beacon(code, { auth: '00'.repeat(32) });
  await waitLine(a, /pair: beacon auth_c does not verify/, { stream: 'stderr' });
  const nonceC = await beacon(code);
  const hello = (await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === a.pk)).env.body;
  assert.equal(hellosAfter(seen).length, 1, 'the forged beacon got no answer');
  assert.equal(hello.device_pk, a.pk);
  assert.equal(hello.nonce_c, nonceC);
  assert.ok(validAuth(code, hello, nonceC), 'auth_d verifies');
  assert.equal(hello.proto_v, 1);
  assert.ok(hello.caps.includes('exec.sh'));
  const sas = (await waitLine(a, /^agent sas (\d{6})$/m))[1];
  assert.equal(sas, sasOf(code, client.pk, a.pk, nonceC, hello.nonce_d));

  await client.publish(a.pk, client.envelope('pair.confirm', { accepted: true, client_name: 'test desk' }), 20100);
  const ack = (await client.waitFor((it) => it.env.type === 'pair.ack' && it.author === a.pk)).env.body;
  assert.equal(ack.accepted, true);
  assert.equal(ack.name, 'lab-1');
  await waitLine(a, /^agent paired$/m);
});

test('a machine set to refuse acks with accepted false, and without a name when asked', async () => {
  const code = newCode();
  const a = await agentWith('--pair', code.text, '--pair-decision', 'refuse', '--pair-empty-name');
  await beacon(code);
  await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === a.pk);
  await client.publish(a.pk, client.envelope('pair.confirm', { accepted: true, client_name: 'x' }), 20100);
  const ack = await client.waitFor((it) => it.env.type === 'pair.ack' && it.author === a.pk);
  assert.equal(ack.env.body.accepted, false);
  assert.equal('name' in ack.env.body, false);
  await waitLine(a, /^agent pair refused by machine$/m);
});

test('hostile modes send the bad hello first, then the good one', async () => {
  const checks = {
    'device-mismatch': (h, it) => h.device_pk !== it.author,
    'wrong-nonce': (h, _it, nonceC) => h.nonce_c !== nonceC,
    'wrong-auth': (h, _it, nonceC, code) => h.nonce_c === nonceC && !validAuth(code, h, nonceC),
  };
  for (const [mode, isBad] of Object.entries(checks)) {
    const code = newCode();
    const a = await agentWith('--pair', code.text, '--pair-hostile', mode, '--hostile-delay-ms', '200');
    const nonceC = await beacon(code);
    const good = await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === a.pk
      && it.env.body.device_pk === a.pk && it.env.body.nonce_c === nonceC && validAuth(code, it.env.body, nonceC));
    const from = client.inbox.filter((it) => it.env.type === 'pair.hello' && it.author === a.pk);
    assert.equal(from.length, 2, mode);
    assert.ok(isBad(from[0].env.body, from[0], nonceC, code), `${mode}: the first hello is bad`);
    assert.equal(from[1], good, mode);
  }

  const code = newCode();
  const a = await agentWith('--pair', code.text, '--pair-hostile', 'second-machine', '--hostile-delay-ms', '200');
  const nonceC = await beacon(code);
  const second = (await waitLine(a, /^agent second hello sent ([0-9a-f]{64})/m))[1];
  const h2 = await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === second);
  assert.equal(h2.env.body.device_pk, second);
  assert.ok(validAuth(code, h2.env.body, nonceC), 'the second machine knows the code too');
});

test('join: repeats a hello without code fields until confirmed, then reports the decision', async () => {
  const a = await agentWith('--join', client.pk, '--join-every-ms', '200');
  const fromA = () => client.inbox.filter((it) => it.env.type === 'pair.hello' && it.author === a.pk);
  await client.waitFor(() => fromA().length >= 2, 10000, 'two join requests');
  const h = fromA()[0].env.body;
  assert.equal(h.device_pk, a.pk);
  assert.equal('nonce_c' in h, false);
  assert.equal('auth_d' in h, false);
  await client.publish(a.pk, client.envelope('pair.confirm', { accepted: true, client_name: 'desk', skip_sas: true }), 20100);
  await waitLine(a, /^agent join accepted skip_sas=true$/m);
  const ack = await client.waitFor((it) => it.env.type === 'pair.ack' && it.author === a.pk);
  assert.equal(ack.env.body.accepted, true);
  const count = fromA().length;
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(fromA().length, count, 'no join request after the answer');
});

test('other-code: a second machine answers with a hello made for another code, then the good hello comes', async () => {
  const code = newCode();
  const a = await agentWith('--pair', code.text, '--pair-hostile', 'other-code', '--hostile-delay-ms', '200');
  const nonceC = await beacon(code);
  const stranger = (await waitLine(a, /^agent hostile hello sent other-code ([0-9a-f]{64})$/m))[1];
  const bad = (await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === stranger)).env.body;
  assert.equal(bad.device_pk, stranger, 'sealed by the machine it names');
  assert.notEqual(bad.nonce_c, nonceC, 'it never saw this beacon');
  assert.equal(validAuth(code, bad, bad.nonce_c), false, 'its tag is not under this code');
  const good = await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === a.pk);
  assert.ok(validAuth(code, good.env.body, nonceC));
  assert.ok(client.inbox.indexOf(good) > client.inbox.findIndex((it) => it.author === stranger));
});

test('flood: junk at the rendezvous key and at the account, all stored by the relay, before the good hello', async () => {
  const count = 160; // to the rendezvous, a quarter of it to the account; the client tests use the full thousand
  const code = newCode();
  const undecodable = client.undecodable ?? 0;
  const seen = client.inbox.length;
  const a = await agentWith('--verbose', '--pair', code.text, '--pair-hostile', 'flood', '--flood-count', String(count));
  const nonceC = await beacon(code);
  const good = await client.waitFor((it) => it.env.type === 'pair.hello' && it.author === a.pk, 60000, 'the good hello');
  assert.ok(validAuth(code, good.env.body, nonceC));
  const total = count + count / 4;
  await waitLine(a, new RegExp(`^agent flood sent ${total} accepted ${total}$`, 'm'));

  // At the account, by kind of junk (every fourth of each): gift wraps that
  // are no NIP-44 payload, ones under another conversation key, wrong kinds
  // (never delivered to a gift-wrap subscription), and readable wraps: a
  // hello for another code, a hello that does not decode, a stray ack, a
  // rumor that is no envelope. The relay had accepted all of it before the
  // good hello went out; its copies to us may trail their OKs a little.
  const quarter = count / 16; // of the account's share
  const kinds = (rest) => Math.ceil((quarter - rest) / 4); // how many of the quarter have n % 4 == rest
  const readable = kinds(0) + kinds(1) + kinds(2);
  const strangersNow = () => client.inbox.slice(seen).filter((it) => it.author !== a.pk);
  await client.waitFor(() => strangersNow().length >= readable, 10000, 'the readable junk');
  const strangers = strangersNow();
  assert.equal(strangers.length, readable);
  assert.equal(strangers.filter((it) => it.env.type === 'pair.hello').length, kinds(0) + kinds(1));
  assert.equal(strangers.filter((it) => it.env.type === 'pair.ack').length, kinds(2));
  // At least: the test relay's live feed also hands us the gift wraps meant
  // for the rendezvous key, which we cannot open either.
  assert.ok(client.undecodable - undecodable >= 2 * quarter + kinds(3), `${client.undecodable - undecodable} unopened`);
  const otherCode = strangers.filter((it) => typeof it.env.body.nonce_c === 'string');
  assert.equal(otherCode.length, kinds(0));
  for (const it of otherCode) {
    assert.notEqual(it.env.body.nonce_c, nonceC);
    assert.equal(it.env.body.device_pk, it.author, 'sealed by the machine it names');
  }

  // At the rendezvous: the readable beacons among the junk are sealed by
  // strangers on the client's behalf and refused by the machine itself.
  // The machine reads its own junk back a little behind the relay.
  const forged = Math.ceil(count / 4 / 3);
  const refusals = () => a.stderr().split('\n').filter((l) => l.includes('pair: beacon client_pk is not its seal signer')).length;
  for (const end = Date.now() + 10000; refusals() < forged && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  assert.equal(refusals(), forged);
  assert.match(a.stderr(), /pair: unreadable wrap at the rendezvous key/);
});

test('flood count is bounded', async () => {
  await assert.rejects(startAgent(relay.url, { args: ['--pair', newCode().text, '--flood-count', '5001'] }),
    /--flood-count must be at most 5000/);
});
