#!/usr/bin/env node
// Agent simulator: answers the client over Nostr relays the way an agent on
// a managed machine does, with switches to make it misbehave. See README.md.
import fs from 'node:fs';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { bytesToHex, hexToBytes } from 'nostr-tools/utils';
import { ERROR_CODES, KIND_OF, nowSeconds } from './lib/envelope.mjs';
import { Transport } from './lib/transport.mjs';
import { Dispatcher } from './lib/dispatcher.mjs';
import { Faults, defaultFaults } from './lib/faults.mjs';
import { Sandbox, registerFs } from './lib/fs.mjs';
import { ExecManager } from './lib/exec.mjs';
import { machineFacts, registerSystem } from './lib/system.mjs';
import { defaultSettings, registerConfig, registerServices } from './lib/services.mjs';
import { GIFT_WRAP_KIND, filterSince } from './lib/wrap.mjs';
import { PAIRING_USAGE, Pairing, checkPairingArgs, pairingDefaults, parsePairingArg } from './lib/pairing.mjs';
import { TUNNEL_USAGE, Tunnels, parseTunnelArg, tunnelDefaults } from './lib/tunnel.mjs';

// One process can stand in for a fleet (a benchmark over many machines).
// A relay caps the values of one tag filter (@nostr-relay/validator: 256),
// so the keys are spread over as few subscriptions as that cap allows.
// Ten subscriptions at most: under the per-connection caps relays set, and
// under the listener count Node warns about.
const MAX_KEYS = 2560;
const KEYS_PER_FILTER = 256;

const USAGE = `usage: node agent.mjs --relay URL [--relay URL]... --sandbox DIR [options]
  --key HEX|NSEC        secret key (visible in the process list; prefer --key-file
                        or TINDRELL_AGENT_KEY); a new key is made when none is given
  --key-file FILE       read the key from FILE, or create FILE (mode 0600) with a new key
  --keys N              answer as N machines at once (1..${MAX_KEYS}), each under a
                        fresh key of its own; not with --key, --key-file,
                        TINDRELL_AGENT_KEY or pairing
  --keys-file FILE      write the public key(s) (hex, one a line) to FILE at start
  --allow PUBKEY        serve only this sender (hex or npub; repeatable); default: anyone
  --hostname NAME       host name to report
  --agent-user NAME     login name to report as the agent's user (default: this
                        process's user); any text, hostile ones included
  --window SECONDS      look-back of the subscription besides the 48 h wrap jitter (300)
  --chunk-bytes N       output bytes per stream chunk (16384, at most 24000)
  --ack-window N        chunks in flight before the command's output is paused (256)
  --verbose             debug log on stderr
 faults:
  --seed N              seed of the fault generator (1)
  --drop P              drop this fraction of outgoing envelopes
  --duplicate P         send this fraction twice
  --reorder P           hold this fraction back until the next envelope has gone
  --delay P             delay this fraction by --delay-ms (1000)
  --fault-type TYPE     limit the four faults above to this envelope type (repeatable)
  --silent              receive but never answer
  --error-code CODE     answer requests with this error code instead of serving them
  --error-type TYPE     only requests of this type get --error-code (repeatable)
  --withhold SEQ        hold back stream chunk SEQ of every run (repeatable) until
                        --withhold-ms (16000, past the client's 15 s repair window;
                        -1: never) after exec.result
${PAIRING_USAGE}
${TUNNEL_USAGE}`;

function die(msg) {
  process.stderr.write(`agent: ${msg}\n${USAGE}\n`);
  process.exit(2);
}

function fraction(v, flag) {
  const n = Number(v);
  if (!(n >= 0 && n <= 1)) die(`${flag} needs a fraction from 0 to 1`);
  return n;
}

function integer(v, flag, min = 0) {
  const n = Number(v);
  if (!Number.isInteger(n) || n < min) die(`${flag} needs an integer >= ${min}`);
  return n;
}

export function parseArgs(argv) {
  const o = {
    relays: [], key: '', keyFile: '', keys: 0, keysFile: '', sandbox: '', allow: [], hostname: '', agentUser: null,
    window: 300, chunkBytes: 16384, ackWindow: 256, verbose: false,
    faults: defaultFaults(), pairing: pairingDefaults(), tunnel: tunnelDefaults(),
  };
  const f = o.faults;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => (i + 1 < argv.length ? argv[++i] : die(`${a} needs a value`));
    switch (a) {
      case '--relay': o.relays.push(val()); break;
      case '--key': o.key = val(); break;
      case '--key-file': o.keyFile = val(); break;
      case '--keys': o.keys = integer(val(), a, 1); break;
      case '--keys-file': o.keysFile = val(); break;
      case '--sandbox': o.sandbox = val(); break;
      case '--allow': o.allow.push(pubkeyArg(val())); break;
      case '--hostname': o.hostname = val(); break;
      case '--agent-user': o.agentUser = val(); break;
      case '--window': o.window = integer(val(), a); break;
      case '--chunk-bytes': o.chunkBytes = integer(val(), a, 1); break;
      case '--ack-window': o.ackWindow = integer(val(), a, 1); break;
      case '--verbose': o.verbose = true; break;
      case '--seed': f.seed = integer(val(), a); break;
      case '--drop': f.drop = fraction(val(), a); break;
      case '--duplicate': f.duplicate = fraction(val(), a); break;
      case '--reorder': f.reorder = fraction(val(), a); break;
      case '--delay': f.delay = fraction(val(), a); break;
      case '--delay-ms': f.delayMs = integer(val(), a); break;
      case '--fault-type': f.only.push(knownType(val(), a)); break;
      case '--silent': f.silent = true; break;
      case '--error-code': {
        f.errorCode = val();
        if (!ERROR_CODES.has(f.errorCode)) die(`${a}: unknown code ${f.errorCode}`);
        break;
      }
      case '--error-type': f.errorTypes.push(knownType(val(), a)); break;
      case '--withhold': f.withhold.push(integer(val(), a)); break;
      case '--withhold-ms': f.withholdMs = integer(val(), a, -1); break;
      case '-h': case '--help': process.stdout.write(`${USAGE}\n`); process.exit(0); break;
      default:
        if (!parsePairingArg(o.pairing, a, val, die) && !parseTunnelArg(o.tunnel, a, val, die)) die(`unknown argument ${a}`);
    }
  }
  if (o.relays.length === 0) die('at least one --relay is needed');
  for (const r of o.relays) if (!/^wss?:\/\//.test(r)) die(`relay URL must start with ws:// or wss://: ${r}`);
  if (!o.sandbox) die('--sandbox is needed');
  checkPairingArgs(o.pairing, die);
  if (o.keys > MAX_KEYS) die(`--keys must be at most ${MAX_KEYS}`);
  if (o.keys && (o.key || o.keyFile || process.env.TINDRELL_AGENT_KEY)) {
    die('--keys makes fresh keys: it does not go with --key, --key-file or TINDRELL_AGENT_KEY');
  }
  // A pairing run speaks for one machine; which of many would it be?
  if (o.keys && (o.pairing.code || o.pairing.join)) die('--keys does not go with --pair or --join');
  if (o.chunkBytes > 24000) die('--chunk-bytes must be at most 24000 (the chunk must fit a 32 KB body as base64)');
  return o;
}

function knownType(t, flag) {
  if (!KIND_OF.has(t)) die(`${flag}: unknown envelope type ${t}`);
  return t;
}

function pubkeyArg(s) {
  if (/^[0-9a-fA-F]{64}$/.test(s)) return s.toLowerCase();
  try {
    const d = nip19.decode(s);
    if (d.type === 'npub') return d.data;
  } catch { /* fall through */ }
  return die(`not a public key: ${s}`);
}

function secretFrom(text, where) {
  const s = text.trim();
  if (/^[0-9a-fA-F]{64}$/.test(s)) return hexToBytes(s.toLowerCase());
  try {
    const d = nip19.decode(s);
    if (d.type === 'nsec') return d.data;
  } catch { /* fall through */ }
  return die(`${where} does not hold a 64-hex or nsec secret key`);
}

function loadKey(o) {
  if (o.key) return secretFrom(o.key, '--key');
  if (process.env.TINDRELL_AGENT_KEY) return secretFrom(process.env.TINDRELL_AGENT_KEY, 'TINDRELL_AGENT_KEY');
  if (o.keyFile) {
    if (fs.existsSync(o.keyFile)) return secretFrom(fs.readFileSync(o.keyFile, 'utf8'), o.keyFile);
    const sk = generateSecretKey();
    fs.writeFileSync(o.keyFile, `${bytesToHex(sk)}\n`, { mode: 0o600, flag: 'wx' });
    return sk;
  }
  return generateSecretKey();
}

function makeLog(verbose) {
  const fmt = (v) => {
    const s = String(v);
    return /^[^\s"=]+$/.test(s) ? s : JSON.stringify(s);
  };
  return (level, msg, attrs = {}) => {
    if (level === 'debug' && !verbose) return;
    let line = `time=${new Date().toISOString()} level=${level} msg=${fmt(msg)}`;
    for (const [k, v] of Object.entries(attrs)) if (v !== undefined) line += ` ${k}=${fmt(v)}`;
    process.stderr.write(`${line}\n`);
  };
}

// Everything that answers under one key; with --keys there is one of these per key.
function serveAs(sk, pk, { o, log, sandbox, startedAt, faults, transport }) {
  const dispatcher = new Dispatcher({ sk, pk, transport, faults, log, allow: o.allow });
  registerSystem(dispatcher, {
    startedAt, facts: machineFacts({ hostname: o.hostname }), sandbox: sandbox.root, transport, agentUser: o.agentUser,
  });
  registerFs(dispatcher, sandbox);
  registerServices(dispatcher);
  registerConfig(dispatcher, defaultSettings(o.relays));
  const exec = new ExecManager({ dispatcher, sandbox, faults, log, chunkBytes: o.chunkBytes, window: o.ackWindow });
  exec.register();
  const tunnels = new Tunnels({ dispatcher, log, cfg: o.tunnel, cwd: sandbox.root });
  tunnels.register();
  return { sk, pk, dispatcher, exec, tunnels };
}

function publicKey(sk) {
  try {
    return getPublicKey(sk);
  } catch {
    return die('the secret key is not a valid secp256k1 scalar');
  }
}

// Written whole or not at all: a reader never sees half a list.
function writeKeysFile(file, pks) {
  const tmp = `${file}.${process.pid}.tmp`;
  try {
    fs.writeFileSync(tmp, pks.map((pk) => `${pk}\n`).join(''));
    fs.renameSync(tmp, file);
  } catch (err) {
    die(`--keys-file: ${err.message}`);
  }
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const log = makeLog(o.verbose);
  const sks = o.keys ? Array.from({ length: o.keys }, () => generateSecretKey()) : [loadKey(o)];
  const ids = sks.map((sk) => ({ sk, pk: publicKey(sk) }));
  if (o.keysFile) writeKeysFile(o.keysFile, ids.map((m) => m.pk));
  const sandbox = new Sandbox(o.sandbox);
  const startedAt = nowSeconds();
  const faults = new Faults(o.faults, log);
  // A relay that asks for sign-in serves each key its own wraps only: it
  // sees the first key signed in, so a relay with NIP-42 reads serves that
  // one machine alone.
  const transport = new Transport(o.relays, log, ids[0].sk);
  const machines = ids.map(({ sk, pk }) => serveAs(sk, pk, { o, log, sandbox, startedAt, faults, transport }));
  const byPk = new Map(machines.map((m) => [m.pk, m]));

  if (o.allow.length === 0) log('warn', 'serving any sender (no --allow given)');
  log('info', 'faults', { seed: o.faults.seed, drop: o.faults.drop, duplicate: o.faults.duplicate,
    reorder: o.faults.reorder, delay: o.faults.delay, silent: o.faults.silent, error: o.faults.errorCode,
    withhold: o.faults.withhold.join(',') });

  // Only its addressee can open a wrap, and each key that tries pays an
  // ECDH: the p tag picks the one. A wrap naming none of us goes to the
  // first key, which logs it as unreadable, as a single key always did.
  transport.on('event', (ev) => {
    const to = new Set();
    for (const t of Array.isArray(ev.tags) ? ev.tags : []) {
      const m = Array.isArray(t) && t[0] === 'p' ? byPk.get(t[1]) : undefined;
      if (m) to.add(m);
    }
    if (to.size === 0) to.add(machines[0]);
    for (const m of to) m.dispatcher.onEvent(ev);
  });
  transport.start();
  process.stdout.write(machines.map((m) => `agent pubkey ${m.pk}\nagent npub ${nip19.npubEncode(m.pk)}\n`).join(''));
  // The look-back is recomputed on every (re)connect.
  const subscribed = [];
  for (let i = 0; i < machines.length; i += KEYS_PER_FILTER) {
    const group = machines.slice(i, i + KEYS_PER_FILTER).map((m) => m.pk);
    const id = i === 0 ? 'agent' : `agent-${i / KEYS_PER_FILTER + 1}`;
    subscribed.push(transport.subscribe(id, () => ({
      kinds: [GIFT_WRAP_KIND],
      '#p': group,
      since: filterSince(nowSeconds(), o.window),
    })));
  }
  await Promise.all(subscribed);
  if (o.pairing.secret || o.pairing.join) {
    const { sk, pk, dispatcher } = machines[0];
    const facts = machineFacts({ hostname: o.hostname });
    await new Pairing({ cfg: o.pairing, sk, pk, transport, dispatcher, log, facts, window: o.window }).start();
  }
  process.stdout.write(machines.map((m) => `agent ready ${m.pk}\n`).join(''));

  const stop = () => {
    for (const m of machines) {
      for (const r of m.exec.runs.values()) r.kill('SIGKILL');
      m.tunnels.closeAll();
    }
    transport.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  process.stderr.write(`agent: ${err.stack || err.message}\n`);
  process.exit(1);
});
