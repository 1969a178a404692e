// nostr-tools side of the interop check.
//
//   node interop.mjs CPP.json NODE.json
//
// Opens and verifies what our C++ made (CPP.json, from `wrap_interop gen`),
// then writes NODE.json with gift wraps, NIP-44 payloads and signed events
// made by nostr-tools for `wrap_interop check`.
import { readFileSync, writeFileSync } from 'node:fs';
import { checker, loadNostrTools } from './lib.mjs';

const [cppPath, nodePath] = process.argv.slice(2);
if (!cppPath || !nodePath) {
  console.error('usage: node interop.mjs CPP.json NODE.json');
  process.exit(2);
}
const { pure, nip44, nip59, nip13, utils } = await loadNostrTools();

const { check, finish } = checker();
function attempt(what, fn) {
  try {
    return fn();
  } catch (e) {
    check(false, what, e.message);
    return undefined;
  }
}

// ---- open what the C++ side made --------------------------------------------

const cpp = JSON.parse(readFileSync(cppPath, 'utf8'));
const cppRecipientSk = utils.hexToBytes(cpp.recipient_sec);
check(pure.getPublicKey(cppRecipientSk) === cpp.recipient_pk, 'recipient key pair');

for (const w of cpp.wraps) {
  const name = `C++ wrap "${w.name}"`;
  check(pure.verifyEvent({ ...w.wrap }), `${name} signature`);
  check(w.wrap.kind === 1059, `${name} kind`);
  check(JSON.stringify(w.wrap.tags.slice(0, 1)) === JSON.stringify([['p', cpp.recipient_pk]]), `${name} p tag`);
  if (w.difficulty > 0) {
    check(nip13.getPow(w.wrap.id) >= w.difficulty, `${name} proof of work`, `${nip13.getPow(w.wrap.id)} bits`);
    const nonce = w.wrap.tags.find((t) => t[0] === 'nonce');
    check(nonce && nonce[2] === String(w.difficulty), `${name} nonce tag`);
  }
  const rumor = attempt(`${name} unwrap`, () => nip59.unwrapEvent(w.wrap, cppRecipientSk));
  if (!rumor) continue;
  check(rumor.pubkey === cpp.sender_pk, `${name} author`);
  check(rumor.kind === w.kind, `${name} kind`, String(rumor.kind));
  check(rumor.created_at === w.ts, `${name} created_at`);
  check(JSON.stringify(rumor.tags) === '[]', `${name} tags`);
  check(rumor.content === w.envelope_json, `${name} content`);
  check(rumor.id === pure.getEventHash(rumor), `${name} rumor id`);
  const env = attempt(`${name} envelope json`, () => JSON.parse(rumor.content));
  if (env) check(env.v === 1 && env.ts === w.ts, `${name} envelope`);
}

const cppCk = nip44.getConversationKey(cppRecipientSk, cpp.sender_pk);
check(utils.bytesToHex(cppCk) === cpp.nip44_conversation_key, 'C++ nip44 conversation key');
for (const n of cpp.nip44) {
  const plain = attempt(`C++ nip44 payload (${n.plaintext.length} chars)`, () => nip44.decrypt(n.payload, cppCk));
  if (plain !== undefined) check(plain === n.plaintext, `C++ nip44 plaintext (${n.plaintext.length} chars)`);
}

for (const e of cpp.events) {
  const what = `C++ event of ${e.event.content.length} chars`;
  check(pure.serializeEvent(e.event) === e.serialized, `${what} serialisation`);
  check(pure.getEventHash(e.event) === e.event.id, `${what} id`);
  check(pure.verifyEvent({ ...e.event }), `${what} signature`);
}

// ---- make the same kinds of things with nostr-tools -------------------------

const senderSk = pure.generateSecretKey();
const recipientSk = pure.generateSecretKey();
const senderPk = pure.getPublicKey(senderSk);
const recipientPk = pure.getPublicKey(recipientSk);

const crockford = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
function ulid() {
  let s = '0';
  for (let i = 1; i < 26; i++) s += crockford[Math.floor(Math.random() * 32)];
  return s;
}
let controls = '';
for (let c = 0; c < 0x20; c++) controls += String.fromCharCode(c);
controls += '\x7f';
const big = (n, unit) => unit.repeat(Math.ceil(n / unit.length)).slice(0, n);

const ts = Math.floor(Date.now() / 1000);
const wrapCases = [
  { name: 'unicode', type: 'sys.ping', kind: 20101, body: { text: 'héllo wörld — 日本語 😀 \u0080 \uffff' } },
  { name: 'control characters', type: 'exec.run', kind: 20101, body: { cmd: controls + '"q" \\ /' } },
  { name: 'U+2028', type: 'sys.info.ok', kind: 20102, rid: ulid(), body: { text: 'line\u2028sep\u2029end' } },
  { name: '40 KB', type: 'fs.write', kind: 20101, body: { data: big(40000, 'abcdefgh') } },
  // Large enough that the seal exceeds 65535 bytes: nostr-tools then uses the
  // extended NIP-44 length prefix for the outer layer.
  { name: '50 KB', type: 'fs.read.ok', kind: 20102, rid: ulid(), body: { data: big(50000, 'zyxwvuts') } },
  { name: 'unknown type', type: 'future.thing', kind: 20103, body: {} },
  {
    name: 'kind 1 note',
    type: 'sys.ping',
    kind: 1,
    body: {},
    expect_error: 'nostrx: unwrap: unexpected rumor kind 1',
  },
  {
    name: 'type in wrong kind',
    type: 'exec.run',
    kind: 20102,
    body: {},
    expect_error: 'nostrx: unwrap: type "exec.run" does not belong in kind 20102',
  },
];
const wraps = [];
for (const c of wrapCases) {
  const envelope = { v: 1, id: ulid(), ...(c.rid ? { rid: c.rid } : {}), type: c.type, ts, body: c.body };
  const content = JSON.stringify(envelope);
  const wrap = nip59.wrapEvent({ kind: c.kind, content, created_at: ts, tags: [] }, senderSk, recipientPk);
  const rumor = nip59.unwrapEvent(wrap, recipientSk);
  wraps.push({
    name: c.name,
    wrap,
    kind: c.kind,
    ts,
    type: c.type,
    id: envelope.id,
    body_json: JSON.stringify(c.body),
    rumor_content: content,
    rumor_id: rumor.id,
    ...(c.expect_error ? { expect_error: c.expect_error } : {}),
  });
}

const ck = nip44.getConversationKey(senderSk, recipientPk);
const texts = [
  'plain text',
  controls,
  'quote " backslash \\ slash /',
  'line\u2028separator\u2029paragraph',
  'café 日本語 😀 \u0080 \uffff',
  big(40000, '40 KB "quoted" \\ café \u2028 😀 \t\n\x01'),
  big(65536, 'a'), // extended length prefix
  big(70001, 'é'),
];
const nip44Out = texts.map((plaintext) => ({ plaintext, payload: nip44.encrypt(plaintext, ck) }));

const events = texts.slice(0, 6).map((content, i) => {
  const event = pure.finalizeEvent(
    { kind: 1, created_at: 1700000000 + i, tags: [['p', recipientPk], ['t', 'tag " \\ \u2028 é \x01'], []], content },
    senderSk,
  );
  return { event, serialized: pure.serializeEvent(event) };
});

writeFileSync(
  nodePath,
  JSON.stringify({
    sender_pk: senderPk,
    recipient_pk: recipientPk,
    // A throwaway key made for this run, so the C++ side can open the wraps.
    recipient_sec: utils.bytesToHex(recipientSk),
    nip44_conversation_key: utils.bytesToHex(ck),
    wraps,
    nip44: nip44Out,
    events,
  }),
);

finish('interop (nostr-tools side)');
