#!/usr/bin/env node
// Prints what the simulator derives from pairing codes, for the client's
// cross-check tests:
//   node pairing-derive.mjs '[{"code":"0000000000","client_pk":"..","device_pk":"..","nonce_c":"..","nonce_d":".."}]'
// writes one JSON array with, per case: body, text, k_pair, k_sas,
// sk_rendezvous, pk_rendezvous, auth_c, auth_d, sas, sas_swapped and the
// code parsed back from its text (parsed).
import { bytesToHex } from 'nostr-tools/utils';
import { beaconAuth, codeBody, codeString, derive, helloAuth, parseCode, sas } from './lib/paircode.mjs';

const cases = JSON.parse(process.argv[2] ?? '[]');
const out = cases.map((c) => {
  const secret = new Uint8Array(Buffer.from(c.code, 'hex'));
  const d = derive(secret);
  return {
    body: codeBody(secret),
    text: codeString(secret),
    parsed: bytesToHex(parseCode(codeString(secret).toLowerCase())),
    k_pair: bytesToHex(d.kPair),
    k_sas: bytesToHex(d.kSas),
    sk_rendezvous: bytesToHex(d.skRendezvous),
    pk_rendezvous: d.pkRendezvous,
    auth_c: beaconAuth(c.client_pk, c.nonce_c, d.kPair),
    auth_d: helloAuth(c.device_pk, c.nonce_c, c.nonce_d, d.kPair),
    sas: sas(c.client_pk, c.device_pk, c.nonce_c, c.nonce_d, d.kSas),
    sas_swapped: sas(c.device_pk, c.client_pk, c.nonce_c, c.nonce_d, d.kSas),
  };
});
process.stdout.write(`${JSON.stringify(out)}\n`);
