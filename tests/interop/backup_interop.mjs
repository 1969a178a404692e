// Node side of the backup cross-check: Node's own crypto (scrypt,
// aes-256-gcm), nostr-tools' NIP-19 and NIP-49, and @noble/ciphers'
// XChaCha20-Poly1305 (the one nostr-tools' NIP-49 uses).
//
//   node backup_interop.mjs CPP.json NODE.json
//
// Opens the backup our C++ exported (CPP.json, from `backup_interop gen`) and
// checks its layout and contents, then writes NODE.json with backups and keys
// made here for `backup_interop check`.
import { createCipheriv, createDecipheriv, randomBytes, scryptSync } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { checker } from './lib.mjs';

const [cppPath, nodePath] = process.argv.slice(2);
if (!cppPath || !nodePath) {
  console.error('usage: node backup_interop.mjs CPP.json NODE.json');
  process.exit(2);
}
let pure, nip19, nip49, xchacha20poly1305;
try {
  [pure, nip19, nip49, { xchacha20poly1305 }] = await Promise.all([
    import('nostr-tools/pure'),
    import('nostr-tools/nip19'),
    import('nostr-tools/nip49'),
    import('@noble/ciphers/chacha.js'),
  ]);
} catch (e) {
  console.error(`nostr-tools is not installed in tests/interop: run npm ci there first.\ncause: ${e.message}`);
  process.exit(1);
}

const { check, finish } = checker();
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const hex = (b) => Buffer.from(b).toString('hex');
const SCRYPT = { N: 2 ** 17, r: 8, p: 1, maxmem: 256 * 1024 * 1024 };
const publicID = (sk) => nip19.npubEncode(pure.getPublicKey(sk)).slice(1);

// ---- our export, opened here ----
const cpp = JSON.parse(readFileSync(cppPath, 'utf8'));
const doc = JSON.parse(cpp.backup);
check(same(Object.keys(doc), ['v', 'kind', 'created_at', 'pub', 'kdf', 'n', 'r', 'p', 'salt', 'nonce', 'payload']),
  'outer key order', Object.keys(doc).join(','));
check(cpp.backup === JSON.stringify(doc, null, 2), 'two-space indentation, no trailing newline');
check(doc.v === 1 && doc.kind === 'tindrell-backup' && doc.kdf === 'scrypt', 'v, kind, kdf');
check(doc.n === 131072 && doc.r === 8 && doc.p === 1, 'scrypt cost', `${doc.n} ${doc.r} ${doc.p}`);
check(Math.abs(doc.created_at - Date.now() / 1000) < 600, 'created_at is now');
const salt = Buffer.from(doc.salt, 'base64');
const nonce = Buffer.from(doc.nonce, 'base64');
check(salt.length === 16 && nonce.length === 12, 'salt and nonce sizes');
const sk = nip19.decode(cpp.nsec).data;
check(doc.pub === publicID(sk), 'pub is the npub without its n', doc.pub);

function openStandard(d, pass) {
  const key = scryptSync(Buffer.from(pass, 'utf8'), Buffer.from(d.salt, 'base64'), 32,
    { N: d.n, r: d.r, p: d.p, maxmem: SCRYPT.maxmem });
  const sealed = Buffer.from(d.payload, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(d.nonce, 'base64'));
  decipher.setAAD(Buffer.from(d.pub, 'utf8'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8');
}
try {
  const innerText = openStandard(doc, cpp.passphrase);
  const inner = JSON.parse(innerText);
  check(innerText === JSON.stringify(inner), 'inner document is compact');
  check(same(Object.keys(inner), ['nsec', 'peers', 'relays', 'settings']), 'inner key order', Object.keys(inner).join(','));
  check(inner.nsec === cpp.nsec, 'nsec');
  check(same(inner.relays, cpp.relays), 'relays');
  check(same(inner.settings, cpp.settings), 'settings');
  check(inner.peers.length === cpp.peers.length, 'machine count');
  inner.peers.forEach((p, i) => {
    check(same(Object.keys(p), ['schema', 'peer_pubkey', 'name', 'role', 'paired_at', 'proto_version', 'capabilities',
      'last_seen', 'tags', 'availability']), `machine ${i} key order`, Object.keys(p).join(','));
    for (const [k, v] of Object.entries(cpp.peers[i])) check(same(p[k], v), `machine ${i} ${k}`);
  });
} catch (e) {
  check(false, 'open our backup with Node crypto', e.message);
}
try {
  const inner = JSON.parse(openStandard(JSON.parse(cpp.backup_without_machines), cpp.passphrase));
  check(Array.isArray(inner.peers) && inner.peers.length === 0, 'no machines is an empty list',
    JSON.stringify(inner.peers));
} catch (e) {
  check(false, 'open our backup without machines with Node crypto', e.message);
}
let refused = false;
try {
  openStandard(doc, cpp.passphrase.trim());
} catch {
  refused = true;
}
check(refused, 'the trimmed passphrase does not open it');
let altered = false;
try {
  openStandard({ ...doc, pub: doc.pub.slice(0, -1) + (doc.pub.endsWith('q') ? 'p' : 'q') }, cpp.passphrase);
} catch {
  altered = true;
}
check(altered, 'an altered pub does not open it');

// ---- made here, for our import ----
function peer(pkChar, name, day) {
  const at = `2026-03-0${day}T08:00:00Z`;
  return {
    schema: 1, peer_pubkey: pkChar.repeat(64), name, role: 'agent', paired_at: at, proto_version: 1,
    capabilities: ['exec.run'], last_seen: at, os: 'linux', tags: ['eu'], availability: 'signed-in',
  };
}
const cases = [];

{  // A standard backup written with Node's scrypt and AES-256-GCM.
  const sk2 = pure.generateSecretKey();
  const peers = [peer('c', 'node one', 1), peer('d', 'node two', 2)];
  const settings = { clientName: 'From Node', machineListSync: 'true', turnProvider: 'custom' };
  const inner = JSON.stringify({ nsec: nip19.nsecEncode(sk2), peers, relays: ['wss://relay.example.com'], settings });
  const salt2 = randomBytes(16);
  const nonce2 = randomBytes(12);
  const pub = publicID(sk2);
  const pass = 'Node passphrase ✓';
  const key = scryptSync(Buffer.from(pass, 'utf8'), salt2, 32, SCRYPT);
  const cipher = createCipheriv('aes-256-gcm', key, nonce2);
  cipher.setAAD(Buffer.from(pub, 'utf8'));
  const sealed = Buffer.concat([cipher.update(inner, 'utf8'), cipher.final(), cipher.getAuthTag()]);
  const out = {
    v: 1, kind: 'tindrell-backup', created_at: Math.floor(Date.now() / 1000), pub, kdf: 'scrypt',
    n: SCRYPT.N, r: SCRYPT.r, p: SCRYPT.p, salt: salt2.toString('base64'), nonce: nonce2.toString('base64'),
    payload: sealed.toString('base64'),
  };
  cases.push({ what: 'backup by Node crypto', input: JSON.stringify(out, null, 2), passphrase: pass,
    secret_hex: hex(sk2), peers, settings });
}

{  // The other client's binary payload: version 2, cost exponent, salt,
   // XChaCha20-Poly1305 nonce, sealed inner document.
  const sk3 = pure.generateSecretKey();
  const peers = [peer('e', 'mac mini', 3)];
  const inner = JSON.stringify({ nsec: nip19.nsecEncode(sk3), peers });
  const e = 14;
  const salt3 = randomBytes(16);
  const nonce3 = randomBytes(24);
  const pass = 'mac pass';
  const key = scryptSync(Buffer.from(pass, 'utf8'), salt3, 32, { N: 2 ** e, r: 8, p: 1, maxmem: SCRYPT.maxmem });
  const sealed = xchacha20poly1305(key, nonce3, Buffer.from('tindrell-backup', 'utf8')).encrypt(Buffer.from(inner, 'utf8'));
  const payload = Buffer.concat([Buffer.from([2, e]), salt3, nonce3, Buffer.from(sealed)]);
  const out = { v: 1, kind: 'tindrell-backup', created_at: 1781000000, pub: publicID(sk3), payload: payload.toString('base64') };
  cases.push({ what: 'binary payload by noble XChaCha20-Poly1305', input: JSON.stringify(out), passphrase: pass,
    secret_hex: hex(sk3), peers, settings: {} });
}

for (const ksb of [0, 1, 2]) {  // NIP-49 keys by nostr-tools
  const sk4 = pure.generateSecretKey();
  cases.push({ what: `ncryptsec by nostr-tools (key security ${ksb})`, input: nip49.encrypt(sk4, 'nip49 pass', 16, ksb),
    passphrase: 'nip49 pass', secret_hex: hex(sk4), peers: [], settings: {} });
}

{  // Plain keys: nsec, nsec without its n, hex.
  const sk5 = pure.generateSecretKey();
  const nsec = nip19.nsecEncode(sk5);
  for (const [what, input] of [['nsec', nsec], ['sec1', nsec.slice(1)], ['hex', hex(sk5)]]) {
    cases.push({ what: `${what} by nostr-tools`, input, passphrase: '', secret_hex: hex(sk5), peers: [], settings: {} });
  }
}

writeFileSync(nodePath, JSON.stringify({ cases }));
finish('backup interop (Node side)');
