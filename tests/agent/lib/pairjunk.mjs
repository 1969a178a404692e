// Junk a hostile machine sends during a pairing run: relay events that are
// addressed to a key (tagged with it) but that the key's owner must drop.
// Every event is properly signed, so a relay stores and forwards it; what is
// wrong is inside: content that is no NIP-44 payload at all, a NIP-44
// payload under someone else's conversation key, a kind the owner does not
// read, or a gift wrap that opens to an envelope that has no business there.
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { randomBytes } from 'node:crypto';
import { encodeEnvelope, makeEnvelope, nowSeconds, KIND_OF } from './envelope.mjs';
import { GIFT_WRAP_KIND, jitterPast, wrap } from './wrap.mjs';
import { derive, helloAuth, newNonce } from './paircode.mjs';

export const FLOOD_COUNT = 1000;
export const MAX_FLOOD_COUNT = 5000;

// Kinds a relay stores but a pairing party never subscribes to.
const WRONG_KINDS = [1, 4, 7, 1058];

// Signing keys are cheap to reuse: the events differ in content and time,
// and a key per event would only slow the flood down.
const signers = Array.from({ length: 8 }, () => generateSecretKey());
const signerPks = signers.map((sk) => getPublicKey(sk));
const stranger = () => signers[Math.floor(Math.random() * signers.length)];

const signed = (sk, kind, to, content) =>
  finalizeEvent({ kind, created_at: jitterPast(nowSeconds()), tags: [['p', to]], content }, sk);

// A hello from a machine holding some other pairing code: its own key, a
// nonce_c from a beacon this client never sent, and a tag under the other
// code's key. Sealed by that machine, so only the nonce and tag are wrong.
export function otherCodeHello(helloFields) {
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  const { kPair } = derive(new Uint8Array(randomBytes(5)));
  const nonceC = newNonce();
  const nonceD = newNonce();
  const env = makeEnvelope('pair.hello', helloFields(pk, {
    nonce_c: nonceC, nonce_d: nonceD, auth_d: helloAuth(pk, nonceC, nonceD, kPair),
  }));
  return { sk, pk, env };
}

// The i-th junk event addressed to `to`. `opened(i)` gives what a readable
// gift wrap carries: {env, sk} (sealed by sk, a stranger's when absent), or
// null for a rumor that is not an envelope.
function junk(i, to, opened) {
  const sk = stranger();
  switch (i % 4) {
    case 0: // a gift wrap whose content is no NIP-44 payload
      return signed(sk, GIFT_WRAP_KIND, to, randomBytes(96 + (i % 64)).toString('base64'));
    case 1: // a kind nobody reads at this key
      return signed(sk, WRONG_KINDS[(i >> 2) % WRONG_KINDS.length], to, `junk ${i} ${randomBytes(16).toString('hex')}`);
    case 2: { // a real NIP-44 payload, under a conversation key the recipient does not share
      const elsewhere = signerPks[(i >> 2) % signerPks.length];
      const content = nip44.encrypt(JSON.stringify({ junk: i }), nip44.getConversationKey(sk, elsewhere));
      return signed(sk, GIFT_WRAP_KIND, to, content);
    }
    default: { // opens fine, and holds something the recipient must refuse
      const inside = opened(i >> 2);
      if (!inside) return wrap(sk, to, KIND_OF.get('pair.hello'), `{"not":"an envelope",${i}`, nowSeconds());
      const { env } = inside;
      return wrap(inside.sk ?? sk, to, KIND_OF.get(env.type), encodeEnvelope(env), env.ts);
    }
  }
}

// What a readable junk gift wrap holds, at the rendezvous key: beacons that
// do not verify (only the code's holder can make a good one) and envelopes
// that never belong there.
function rendezvousEnvelope(n, beaconBody) {
  switch (n % 3) {
    case 0: return { env: makeEnvelope('pair.beacon', { ...beaconBody, auth_c: randomBytes(32).toString('hex') }) };
    case 1: return { env: makeEnvelope('pair.hello', { device_pk: signerPks[0], nonce_c: beaconBody.nonce_c }) };
    default: return null;
  }
}

// At the account key: hellos for other codes, hellos whose body does not
// decode, acknowledgements nobody asked for, and rumors that are no envelope.
function accountEnvelope(n, helloFields) {
  switch (n % 4) {
    case 0: return otherCodeHello(helloFields); // sealed by the machine it names
    case 1: return { env: makeEnvelope('pair.hello', { device_pk: 7, nonce_c: ['x'] }) };
    case 2: return { env: makeEnvelope('pair.ack', { accepted: true, name: `junk-${n}` }) };
    default: return null;
  }
}

// Publishes `count` junk events to the rendezvous key and a quarter as many
// to the account key (enough of every readable kind there; signing is what
// makes a flood slow), a batch at a time, building the next batch while the
// relay takes the last; resolves to how many the relays accepted.
export async function floodPairing({ transport, count, pkRendezvous, clientPk, beaconBody, helloFields }) {
  const plan = [];
  for (let i = 0; i < count; i++) plan.push(() => junk(i, pkRendezvous, (n) => rendezvousEnvelope(n, beaconBody)));
  for (let i = 0; i < accountShare(count); i++) plan.push(() => junk(i, clientPk, (n) => accountEnvelope(n, helloFields)));
  let accepted = 0;
  let inFlight = Promise.resolve([]);
  const BATCH = 100;
  for (let at = 0; at < plan.length; at += BATCH) {
    const batch = plan.slice(at, at + BATCH).map((make) => make());
    accepted += (await inFlight).filter((n) => n > 0).length;
    inFlight = Promise.all(batch.map((ev) => transport.publish(ev)));
  }
  accepted += (await inFlight).filter((n) => n > 0).length;
  return { sent: plan.length, accepted };
}

export const accountShare = (count) => Math.ceil(count / 4);
