// The machine's side of adding it to an account: pairing with a code typed
// on its command line, or asking to join an account whose key it was given.
// Hostile switches make it send the hellos a client must ignore, or bury
// the run in junk before it answers.
//
// Pairing by code: derive the rendezvous key from the code, watch gift wraps
// addressed to it, check the beacon's auth_c, answer with pair.hello (auth_d,
// our SAS printed as "agent sas DIGITS"), and answer pair.confirm with
// pair.ack. Joining: send pair.hello without nonce_c and auth_d to the
// account, repeated until a pair.confirm arrives ("agent join accepted" or
// "agent join refused").
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { decodeEnvelope, encodeEnvelope, isFresh, makeEnvelope, nowSeconds, omitEmpty, KIND_OF } from './envelope.mjs';
import { GIFT_WRAP_KIND, filterSince, unwrap, wrap } from './wrap.mjs';
import { AGENT_VERSION } from './system.mjs';
import { beaconAuth, derive, helloAuth, newNonce, parseCode, sas, verifyTag } from './paircode.mjs';
import { FLOOD_COUNT, MAX_FLOOD_COUNT, floodPairing, otherCodeHello } from './pairjunk.mjs';

export const HOSTILE_MODES = ['device-mismatch', 'wrong-nonce', 'wrong-auth', 'second-machine', 'other-code', 'flood'];

export const PAIRING_USAGE = ` pairing:
  --pair CODE           pair with the code shown by the client (PK1-XXXX-XXXX-C)
  --pair-decision D     accept (default) or refuse the client's confirmation
  --pair-name NAME      name sent in pair.ack (default: the host name)
  --pair-empty-name     send pair.ack without a name
  --join PUBKEY         ask the account (hex or npub) to let this machine join
  --join-every-ms MS    re-send the join request this often until answered (3000)
  --pair-hostile MODE   send a bad hello first (${HOSTILE_MODES.join(', ')});
                        other-code: another machine answers with a hello made for
                        a different code (to the account and the rendezvous);
                        flood: junk to the rendezvous key and to the account
                        before the good hello
  --hostile-delay-ms MS wait this long before the good hello (500)
  --flood-count N       junk events to the rendezvous key in the flood mode, and a
                        quarter as many to the account (${FLOOD_COUNT}, at most ${MAX_FLOOD_COUNT})`;

export const pairingDefaults = () => ({
  code: '', secret: null, decision: 'accept', name: null, emptyName: false, join: '', joinEveryMs: 3000,
  hostile: '', hostileDelayMs: 500, floodCount: FLOOD_COUNT,
});

// Consumes one pairing flag; false when `a` is not one.
export function parsePairingArg(p, a, val, die) {
  const intArg = (v) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 1) die(`${a} needs an integer >= 1`);
    return n;
  };
  switch (a) {
    case '--pair': p.code = val(); break;
    case '--pair-decision': {
      p.decision = val();
      if (!['accept', 'refuse'].includes(p.decision)) die(`${a} must be accept or refuse`);
      break;
    }
    case '--pair-name': p.name = val(); break;
    case '--pair-empty-name': p.emptyName = true; break;
    case '--join': p.join = joinKey(val(), die); break;
    case '--join-every-ms': p.joinEveryMs = intArg(val()); break;
    case '--pair-hostile': {
      p.hostile = val();
      if (!HOSTILE_MODES.includes(p.hostile)) die(`${a} must be one of ${HOSTILE_MODES.join(', ')}`);
      break;
    }
    case '--hostile-delay-ms': p.hostileDelayMs = intArg(val()); break;
    case '--flood-count': {
      p.floodCount = intArg(val());
      if (p.floodCount > MAX_FLOOD_COUNT) die(`${a} must be at most ${MAX_FLOOD_COUNT}`);
      break;
    }
    default: return false;
  }
  return true;
}

function joinKey(s, die) {
  if (/^[0-9a-fA-F]{64}$/.test(s)) return s.toLowerCase();
  try {
    const d = nip19.decode(s);
    if (d.type === 'npub') return d.data;
  } catch { /* fall through */ }
  return die(`--join: not a public key: ${s}`);
}

// Checks the code once all flags are read; a mistyped code stops here.
export function checkPairingArgs(p, die) {
  if (!p.code) return;
  try {
    p.secret = parseCode(p.code);
  } catch (err) {
    die(`--pair: ${err.message}`);
  }
}

const out = (line) => process.stdout.write(`${line}\n`);

export class Pairing {
  constructor({ cfg, sk, pk, transport, dispatcher, log, facts, window }) {
    Object.assign(this, { cfg, sk, pk, transport, dispatcher, log, facts, window });
    this.beacons = 0;
    this.session = null; // the beacon we answered: {clientPk, nonceC, hello, done}
    this.joinTimer = null;
    this.joinDone = false;
  }

  async start() {
    this.dispatcher.route('pair.confirm', (inb) => this.onConfirm(inb));
    const waits = [];
    if (this.cfg.secret) {
      this.derived = derive(this.cfg.secret);
      this.transport.on('event', (ev) => {
        if (Array.isArray(ev.tags) && ev.tags.some((t) => t[0] === 'p' && t[1] === this.derived.pkRendezvous)) {
          this.onRendezvousWrap(ev);
        }
      });
      // A relay that serves wraps only to their signed-in recipient serves
      // the beacons only to a connection signed in as the rendezvous key.
      this.transport.addAuthKey(this.derived.skRendezvous);
      waits.push(this.transport.subscribe('pair', () => ({
        kinds: [GIFT_WRAP_KIND],
        '#p': [this.derived.pkRendezvous],
        since: filterSince(nowSeconds(), this.window),
      })));
      out(`agent rendezvous ${this.derived.pkRendezvous}`);
    }
    await Promise.all(waits);
    if (this.cfg.join) this.startJoin();
  }

  hello(devicePk, extra) {
    return omitEmpty({
      device_pk: devicePk,
      hostname: this.facts.hostname,
      os: this.facts.os,
      arch: this.facts.arch,
      agent_version: AGENT_VERSION,
      caps: this.dispatcher.capabilityNames(),
      nonce_c: '',
      nonce_d: '',
      auth_d: '',
      proto_v: 1,
      ...extra,
    }, ['nonce_c', 'auth_d']);
  }

  // Sends an envelope sealed with a key other than ours (a second machine).
  sendAs(sk, recipient, env) {
    const ev = wrap(sk, recipient, KIND_OF.get(env.type), encodeEnvelope(env), env.ts);
    this.transport.publish(ev).catch((err) => this.log('warn', 'publish failed', { err: err.message }));
  }

  onRendezvousWrap(ev) {
    let v;
    let env;
    try {
      v = unwrap(this.derived.skRendezvous, ev);
      env = decodeEnvelope(v.content);
    } catch (err) {
      this.log('debug', 'pair: unreadable wrap at the rendezvous key', { err: err.message });
      return;
    }
    if (env.type !== 'pair.beacon' || v.kind !== KIND_OF.get('pair.beacon')) return;
    if (!isFresh(v.createdAt)) {
      this.log('debug', 'pair: stale beacon', { age: nowSeconds() - v.createdAt });
      return;
    }
    const b = env.bodyValue || {};
    this.beacons++;
    this.log('info', 'pair: beacon', { n: this.beacons, id: env.id });
    if (typeof b.client_pk !== 'string' || b.client_pk.toLowerCase() !== v.author) {
      this.log('warn', 'pair: beacon client_pk is not its seal signer', { author: v.author });
      return;
    }
    let want;
    try {
      want = beaconAuth(b.client_pk, b.nonce_c, this.derived.kPair);
    } catch (err) {
      this.log('warn', 'pair: bad beacon', { err: err.message });
      return;
    }
    if (!verifyTag(want, b.auth_c)) {
      this.log('warn', 'pair: beacon auth_c does not verify', { author: v.author });
      return;
    }
    const clientPk = v.author;
    const s = this.session;
    if (s && s.clientPk === clientPk && s.nonceC === b.nonce_c) {
      // The client keeps beaconing until it has our ack; the hello may have
      // been lost, so say it again while the confirmation is outstanding
      // (and once the flood, if any, has gone out).
      if (!s.done && !s.held) this.dispatcher.send(clientPk, { ...s.hello, ts: nowSeconds() });
      return;
    }
    if (s) return; // one pairing per run
    this.answerBeacon(clientPk, b);
  }

  answerBeacon(clientPk, b) {
    const { kPair, kSas } = this.derived;
    const nonceD = newNonce();
    const good = makeEnvelope('pair.hello', this.hello(this.pk, {
      nonce_c: b.nonce_c, nonce_d: nonceD, auth_d: helloAuth(this.pk, b.nonce_c, nonceD, kPair),
    }));
    this.session = { clientPk, nonceC: b.nonce_c, hello: good, done: false };
    out(`agent pairing with ${clientPk} (${b.client_name})`);
    out(`agent sas ${sas(this.pk, clientPk, b.nonce_c, nonceD, kSas)}`);

    const sendGood = () => this.dispatcher.send(clientPk, { ...good, ts: nowSeconds() });
    const mode = this.cfg.hostile;
    if (!mode) {
      sendGood();
      return;
    }
    if (mode === 'flood') {
      // The run is under way (this beacon proves it): junk first, all of it
      // accepted by the relay, then the honest answer.
      this.session.held = true;
      floodPairing({
        transport: this.transport,
        count: this.cfg.floodCount,
        pkRendezvous: this.derived.pkRendezvous,
        clientPk,
        beaconBody: b,
        helloFields: (pk, extra) => this.hello(pk, extra),
      }).then(({ sent, accepted }) => {
        out(`agent flood sent ${sent} accepted ${accepted}`);
      }, (err) => {
        out(`agent flood failed ${err.message}`);
      }).finally(() => {
        this.session.held = false;
        sendGood();
      });
      return;
    }
    if (mode === 'other-code') {
      // Sent to the account, where hellos go, and to this run's rendezvous
      // key too, as a machine confused about where to answer would.
      const other = otherCodeHello((pk, extra) => this.hello(pk, extra));
      this.sendAs(other.sk, clientPk, other.env);
      this.sendAs(other.sk, this.derived.pkRendezvous, other.env);
      out(`agent hostile hello sent other-code ${other.pk}`);
      setTimeout(sendGood, this.cfg.hostileDelayMs).unref();
      return;
    }
    if (mode === 'second-machine') {
      sendGood();
      setTimeout(() => {
        const sk2 = generateSecretKey();
        const pk2 = getPublicKey(sk2);
        const nd2 = newNonce();
        const second = makeEnvelope('pair.hello', this.hello(pk2, {
          nonce_c: b.nonce_c, nonce_d: nd2, auth_d: helloAuth(pk2, b.nonce_c, nd2, kPair),
        }));
        this.sendAs(sk2, clientPk, second);
        out(`agent second hello sent ${pk2} sas ${sas(pk2, clientPk, b.nonce_c, nd2, kSas)}`);
      }, this.cfg.hostileDelayMs).unref();
      return;
    }
    let bad;
    if (mode === 'device-mismatch') {
      const other = getPublicKey(generateSecretKey());
      bad = this.hello(other, { nonce_c: b.nonce_c, nonce_d: nonceD, auth_d: helloAuth(other, b.nonce_c, nonceD, kPair) });
    } else if (mode === 'wrong-nonce') {
      const wrongC = newNonce();
      bad = this.hello(this.pk, { nonce_c: wrongC, nonce_d: nonceD, auth_d: helloAuth(this.pk, wrongC, nonceD, kPair) });
    } else {
      const tagText = helloAuth(this.pk, b.nonce_c, nonceD, kPair);
      const flipped = (tagText[0] === '0' ? '1' : '0') + tagText.slice(1);
      bad = this.hello(this.pk, { nonce_c: b.nonce_c, nonce_d: nonceD, auth_d: flipped });
    }
    this.dispatcher.send(clientPk, makeEnvelope('pair.hello', bad));
    out(`agent hostile hello sent ${mode}`);
    setTimeout(sendGood, this.cfg.hostileDelayMs).unref();
  }

  startJoin() {
    const account = this.cfg.join;
    const send = () => {
      if (this.joinDone) return;
      this.dispatcher.send(account, makeEnvelope('pair.hello', this.hello(this.pk, {})));
      this.log('debug', 'join: request sent', { account });
    };
    if (this.cfg.hostile === 'device-mismatch') {
      const other = getPublicKey(generateSecretKey());
      this.dispatcher.send(account, makeEnvelope('pair.hello', this.hello(other, {})));
      out('agent hostile hello sent device-mismatch');
    }
    send();
    this.joinTimer = setInterval(send, this.cfg.joinEveryMs);
    this.joinTimer.unref();
    out(`agent join requested ${account}`);
  }

  onConfirm({ env, author }) {
    const body = env.bodyValue && typeof env.bodyValue === 'object' ? env.bodyValue : {};
    const accepted = body.accepted === true;
    if (this.cfg.join && author === this.cfg.join) {
      if (!this.joinDone) {
        this.joinDone = true;
        clearInterval(this.joinTimer);
        out(`agent join ${accepted ? 'accepted' : 'refused'} skip_sas=${body.skip_sas === true}`);
      }
      this.ack(author, accepted);
      return;
    }
    const s = this.session;
    if (!s || author !== s.clientPk) {
      this.log('warn', 'pair: pair.confirm from a client we are not pairing with', { author });
      return;
    }
    const ours = accepted && this.cfg.decision === 'accept';
    if (!s.done) {
      s.done = true;
      out(`agent confirm accepted=${accepted} skip_sas=${body.skip_sas === true}`);
      out(`agent ${ours ? 'paired' : accepted ? 'pair refused by machine' : 'pair refused by client'}`);
    }
    // Repeated confirmations (our ack was lost) get the same answer again.
    this.ack(author, ours);
  }

  ack(recipient, accepted) {
    const name = this.cfg.emptyName ? '' : (this.cfg.name ?? this.facts.hostname);
    const body = omitEmpty({ accepted, name, paired_at: nowSeconds(), proto_v: 1 }, ['name']);
    this.dispatcher.send(recipient, makeEnvelope('pair.ack', body));
  }
}
