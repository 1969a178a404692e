// NIP-59 layering on nostr-tools: rumor (the envelope JSON, unsigned) inside
// a seal signed by our key, inside a gift wrap signed by a one-time key.
import { finalizeEvent, verifyEvent, getEventHash, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { randomInt } from 'node:crypto';
import { MIN_KIND, MAX_KIND } from './envelope.mjs';

export const GIFT_WRAP_KIND = 1059;
export const SEAL_KIND = 13;
export const JITTER_SECONDS = 172800;
const MAX_RUMOR_CONTENT = 65536;
const HEX64 = /^[0-9a-f]{64}$/;

// Gift-wrap and seal times are drawn up to 48 hours into the past so a relay
// cannot line them up with the traffic; subscriptions look back that far.
export function jitterPast(ts) {
  return ts - randomInt(0, JITTER_SECONDS);
}

export function filterSince(nowSec, windowSec) {
  return nowSec - Math.max(0, windowSec) - JITTER_SECONDS;
}

export function isPubkey(hex) {
  if (typeof hex !== 'string' || !HEX64.test(hex)) return false;
  try {
    // nip44 rejects points that are not on the curve.
    nip44.getConversationKey(generateSecretKey(), hex);
    return true;
  } catch {
    return false;
  }
}

export function wrap(senderSk, recipientPk, kind, content, createdAt) {
  const rumor = {
    pubkey: getPublicKey(senderSk),
    created_at: createdAt,
    kind,
    tags: [],
    content,
  };
  rumor.id = getEventHash(rumor);
  const seal = finalizeEvent({
    kind: SEAL_KIND,
    created_at: jitterPast(createdAt),
    tags: [],
    content: nip44.encrypt(JSON.stringify(rumor), nip44.getConversationKey(senderSk, recipientPk)),
  }, senderSk);
  const oneTime = generateSecretKey();
  const wrapped = finalizeEvent({
    kind: GIFT_WRAP_KIND,
    created_at: jitterPast(createdAt),
    tags: [['p', recipientPk]],
    content: nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(oneTime, recipientPk)),
  }, oneTime);
  oneTime.fill(0);
  return wrapped;
}

// Returns { author, kind, createdAt, content, wrapId } or throws. The author
// is the seal signer; a rumor claiming another author is refused.
export function unwrap(recipientSk, event) {
  if (!event || event.kind !== GIFT_WRAP_KIND) throw new Error('event is not a gift wrap');
  if (!event.sig) throw new Error('gift wrap is unsigned');
  if (!verifyEvent(event)) throw new Error('gift wrap signature: bad signature');
  let seal;
  try {
    seal = JSON.parse(nip44.decrypt(event.content, nip44.getConversationKey(recipientSk, event.pubkey)));
  } catch (err) {
    throw new Error(`failed to decrypt seal: ${err.message}`);
  }
  if (!seal || typeof seal !== 'object') throw new Error('seal is invalid json');
  if (!verifyEvent(seal)) throw new Error('seal signature is invalid');
  let rumor;
  try {
    rumor = JSON.parse(nip44.decrypt(seal.content, nip44.getConversationKey(recipientSk, seal.pubkey)));
  } catch (err) {
    throw new Error(`failed to decrypt rumor: ${err.message}`);
  }
  if (!rumor || typeof rumor !== 'object') throw new Error('rumor is invalid json');
  if (typeof rumor.pubkey === 'string' && rumor.pubkey.toLowerCase() !== seal.pubkey.toLowerCase()) {
    throw new Error('rumor author differs from seal signer');
  }
  const author = String(seal.pubkey).toLowerCase();
  if (!HEX64.test(author)) throw new Error('seal author is not a valid pubkey');
  if (typeof rumor.content !== 'string') throw new Error('rumor content is not text');
  if (Buffer.byteLength(rumor.content) > MAX_RUMOR_CONTENT) {
    throw new Error(`rumor content is ${Buffer.byteLength(rumor.content)} bytes, max ${MAX_RUMOR_CONTENT}`);
  }
  if (!Number.isInteger(rumor.kind) || rumor.kind < MIN_KIND || rumor.kind > MAX_KIND) {
    throw new Error(`unexpected rumor kind ${rumor.kind}`);
  }
  if (!Number.isInteger(rumor.created_at)) throw new Error('rumor created_at is not a number');
  return { author, kind: rumor.kind, createdAt: rumor.created_at, content: rumor.content, wrapId: event.id };
}
