// Pairing codes and the values derived from them, as the machine computes
// them: code text and check character, HKDF keys, the rendezvous key pair,
// the two authentication tags and the six-digit SAS. Pure JavaScript crypto
// (@noble), so it checks the client's OpenSSL/libsecp256k1 code rather than
// sharing a library with it.
import { extract, expand } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { getPublicKey } from 'nostr-tools/pure';
import { bytesToHex } from 'nostr-tools/utils';
import { randomBytes } from 'node:crypto';

export const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
export const CHECK_PREFIX = 'PK1';
// Must be the client's salt byte for byte.
export const SALT = 'tindrell-pair-v1';
const N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
const enc = new TextEncoder();

export class BadInput extends Error {}

function fixedHex(name, text, len) {
  if (typeof text !== 'string' || text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) {
    throw new BadInput(`pairing: bad handshake input: ${name} is not hex`);
  }
  const b = Buffer.from(text, 'hex');
  if (b.length !== len) throw new BadInput(`pairing: bad handshake input: ${name} is ${b.length} bytes, want ${len}`);
  return new Uint8Array(b);
}

function checkChar(secret) {
  const d = sha256(new Uint8Array([...enc.encode(CHECK_PREFIX), ...secret]));
  return ALPHABET[d[0] >> 3];
}

// 5 bytes -> "PK1-XXXX-XXXX-C".
export function codeBody(secret) {
  let bits = 0n;
  for (const b of secret) bits = (bits << 8n) | BigInt(b);
  let s = '';
  for (let i = 7; i >= 0; i--) s += ALPHABET[Number((bits >> BigInt(5 * i)) & 31n)];
  return s + checkChar(secret);
}

export function codeString(secret) {
  const b = codeBody(secret);
  return `${CHECK_PREFIX}-${b.slice(0, 4)}-${b.slice(4, 8)}-${b.slice(8)}`;
}

// The typed code back to its 5 bytes. Dashes and spaces are optional and
// letters may be lower case; the check character must match.
export function parseCode(text) {
  const s = String(text).toUpperCase().replace(/[\s-]/g, '');
  if (!s.startsWith(CHECK_PREFIX)) throw new Error(`pairing code must start with ${CHECK_PREFIX}`);
  const body = s.slice(CHECK_PREFIX.length);
  if (body.length !== 9) throw new Error('pairing code must have 9 characters after PK1');
  let bits = 0n;
  for (const ch of body.slice(0, 8)) {
    const v = ALPHABET.indexOf(ch);
    if (v < 0) throw new Error(`pairing code has a character outside the alphabet: ${ch}`);
    bits = (bits << 5n) | BigInt(v);
  }
  const secret = new Uint8Array(5);
  for (let i = 4; i >= 0; i--) {
    secret[i] = Number(bits & 0xffn);
    bits >>= 8n;
  }
  if (checkChar(secret) !== body[8]) throw new Error('pairing code check character does not match (mistyped?)');
  return secret;
}

export function derive(secret) {
  const prk = extract(sha256, secret, enc.encode(SALT));
  const kPair = expand(sha256, prk, enc.encode('master'), 32);
  const kSas = expand(sha256, prk, enc.encode('sas'), 32);
  for (let i = 0; i < 8; i++) {
    const info = i === 0 ? enc.encode('rendezvous') : new Uint8Array([...enc.encode('rendezvous'), i]);
    const cand = expand(sha256, prk, info, 32);
    const x = BigInt(`0x${bytesToHex(cand)}`);
    if (x > 0n && x < N) {
      return { kPair, kSas, skRendezvous: cand, pkRendezvous: getPublicKey(cand) };
    }
  }
  throw new Error('pairing: key derivation failed: rendezvous scalar out of range after 8 tries');
}

function tag(label, fields, key) {
  const parts = [enc.encode(label), ...fields.map(([name, hex, len]) => fixedHex(name, hex, len))];
  const msg = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let off = 0;
  for (const p of parts) {
    msg.set(p, off);
    off += p.length;
  }
  return bytesToHex(hmac(sha256, key, msg));
}

export const beaconAuth = (clientPk, nonceC, kPair) => tag('beacon', [['client_pk', clientPk, 32], ['nonce_c', nonceC, 16]], kPair);

export const helloAuth = (devicePk, nonceC, nonceD, kPair) =>
  tag('hello', [['device_pk', devicePk, 32], ['nonce_c', nonceC, 16], ['nonce_d', nonceD, 16]], kPair);

export function verifyTag(want, got) {
  if (typeof got !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(got)) return false;
  const a = Buffer.from(want, 'hex');
  const b = Buffer.from(got, 'hex');
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export function sas(pkA, pkB, nonceC, nonceD, kSas) {
  const a = fixedHex('pk_a', pkA, 32);
  const b = fixedHex('pk_b', pkB, 32);
  const nc = fixedHex('nonce_c', nonceC, 16);
  const nd = fixedHex('nonce_d', nonceD, 16);
  const [first, second] = Buffer.compare(Buffer.from(b), Buffer.from(a)) < 0 ? [b, a] : [a, b];
  const mac = hmac(sha256, kSas, new Uint8Array([...first, ...second, ...nc, ...nd]));
  const v = (((mac[0] << 24) | (mac[1] << 16) | (mac[2] << 8) | mac[3]) & 0x7fffffff) % 1000000;
  return String(v).padStart(6, '0');
}

export const newNonce = () => randomBytes(16).toString('hex');
