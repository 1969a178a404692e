#!/usr/bin/env node
// A real NIP-01 relay for the integration tests: @nostr-relay/core over ws,
// events kept in SQLite (in memory unless --db names a file).
//
//   node relay.mjs --port N [--host 127.0.0.1] [--db FILE] [--max-message BYTES] [--ok-delay MS] [--no-ok] [--notice-instead-of-ok] [--auth] [--auth-late] [--info-max-message BYTES] [--info-max-content CHARS] [--info-payment] [--info-min-pow BITS] [--verbose]
//
// --max-message raises both the largest message the relay takes in (1 MiB by
// default) and the largest event content it stores (256 KiB), so a test can
// store an oversized event and see what a client does when it is handed back.
//
// --ok-delay holds every OK back by MS milliseconds while the event itself is
// stored and handed to subscribers at once: a relay slow to acknowledge, so a
// benchmark can show what waiting for every relay's OK costs a publisher.
//
// --no-ok never sends an OK at all (the event is still stored and delivered):
// a relay that takes events and never acknowledges them, as some public
// relays do under load, so a publisher's time-out is all that ends its wait.
//
// --notice-instead-of-ok answers every EVENT with a NOTICE and neither stores
// nor acknowledges it, as relays do that turn away an event too large to
// read: the NOTICE names no event, so only a publisher's time-out ends its
// wait for that relay.
//
// --auth demands NIP-42 sign-in as inbox relays do: a challenge on every
// connection; EVENTs from a connection not signed in are refused with
// "auth-required:"; a REQ that could match gift wraps (kind 1059) is closed
// with "auth-required:" before sign-in and with "restricted:" when it asks
// for any wraps but those addressed ("p" tag) to a signed-in key. A
// connection may sign in with several keys, one AUTH each, and then counts
// as every one of them (NIP-42 since 2025).
// --auth-late is --auth whose challenge comes only after the connection's
// first refusal, as some relays do: a client must wait for it rather than
// give up on what was refused.
//
// The relay's information document (NIP-11) is served to an HTTP GET with
// "Accept: application/nostr+json"; its limitation.max_message_length is the
// largest message the relay takes in, unless --info-max-message states a
// smaller one (the relay still takes more: a test can see that a client kept
// to the stated limit without being refused). --info-max-content states
// max_content_length, which the relay does not enforce either. --info-payment and
// --info-min-pow state payment_required and min_pow_difficulty there, as
// paid relays and proof-of-work relays do; the relay itself asks neither.
//
// Prints "relay listening ws://HOST:PORT" on stdout once it accepts
// connections; --port 0 lets the system pick a free port.
import http from 'node:http';
import { WebSocketServer } from 'ws';
import relayCore from '@nostr-relay/core';
import relayCommon from '@nostr-relay/common';
import sqliteRepo from '@nostr-relay/event-repository-sqlite';
import relayValidator from '@nostr-relay/validator';

const { NostrRelay } = relayCore;
const { LogLevel, EventUtils } = relayCommon;
const { EventRepositorySqlite } = sqliteRepo;
const { Validator } = relayValidator;

function usage(msg) {
  if (msg) process.stderr.write(`relay: ${msg}\n`);
  process.stderr.write('usage: node relay.mjs --port N [--host 127.0.0.1] [--db FILE] [--max-message BYTES] [--ok-delay MS] [--no-ok] [--notice-instead-of-ok] [--auth] [--auth-late] [--info-max-message BYTES] [--info-max-content CHARS] [--info-payment] [--info-min-pow BITS] [--verbose]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: null, db: ':memory:', verbose: false, maxMessage: null, okDelay: 0, noOk: false, noticeInsteadOfOk: false, auth: false, authLate: false, infoMaxMessage: null, infoMaxContent: null, infoPayment: false, infoMinPow: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': opts.port = Number(next()); break;
      case '--host': opts.host = next(); break;
      case '--db': opts.db = next(); break;
      case '--max-message': opts.maxMessage = Number(next()); break;
      case '--ok-delay': opts.okDelay = Number(next()); break;
      case '--no-ok': opts.noOk = true; break;
      case '--notice-instead-of-ok': opts.noticeInsteadOfOk = true; break;
      case '--auth': opts.auth = true; break;
      case '--auth-late': opts.auth = true; opts.authLate = true; break;
      case '--info-max-message': opts.infoMaxMessage = Number(next()); break;
      case '--info-max-content': opts.infoMaxContent = Number(next()); break;
      case '--info-payment': opts.infoPayment = true; break;
      case '--info-min-pow': opts.infoMinPow = Number(next()); break;
      case '--verbose': opts.verbose = true; break;
      case '-h': case '--help': usage(); break;
      default: usage(`unknown argument ${a}`);
    }
  }
  if (opts.port === null || !Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) {
    usage('--port must be an integer from 0 to 65535');
  }
  if (opts.maxMessage !== null && (!Number.isInteger(opts.maxMessage) || opts.maxMessage < 1)) {
    usage('--max-message must be a positive number of bytes');
  }
  if (opts.infoMinPow !== null && (!Number.isInteger(opts.infoMinPow) || opts.infoMinPow <= 0)) {
    usage('--info-min-pow must be a positive number of bits');
  }
  if (opts.infoMaxMessage !== null && (!Number.isInteger(opts.infoMaxMessage) || opts.infoMaxMessage <= 0)) {
    usage('--info-max-message must be a positive number of bytes');
  }
  if (opts.infoMaxContent !== null && (!Number.isInteger(opts.infoMaxContent) || opts.infoMaxContent <= 0)) {
    usage('--info-max-content must be a positive number of characters');
  }
  if (!Number.isInteger(opts.okDelay) || opts.okDelay < 0) {
    usage('--ok-delay must be a whole number of milliseconds, 0 or more');
  }
  return opts;
}

// Everything but the ready line goes to stderr, so a parent can read stdout
// without tripping over library chatter.
function stderrLogger(verbose) {
  let level = LogLevel.INFO;
  const at = (l, tag) => (message, ...args) => {
    if (l < level || (!verbose && l < LogLevel.WARN)) return;
    const extra = args.map((x) => (x instanceof Error ? x.message : String(x))).join(' ');
    process.stderr.write(`relay: ${tag} ${message}${extra ? ' ' + extra : ''}\n`);
  };
  return {
    setLogLevel(l) { level = l; },
    debug: at(LogLevel.DEBUG, 'debug'),
    info: at(LogLevel.INFO, 'info'),
    warn: at(LogLevel.WARN, 'warn'),
    error: at(LogLevel.ERROR, 'error'),
  };
}

// A rejected EVENT must still get its OK, or a publisher waits for nothing.
function rejectionFor(data, reason) {
  try {
    const msg = JSON.parse(data.toString());
    if (Array.isArray(msg) && msg[0] === 'EVENT' && msg[1] && typeof msg[1].id === 'string') {
      return JSON.stringify(['OK', msg[1].id, false, `invalid: ${reason}`]);
    }
    if (Array.isArray(msg) && msg[0] === 'REQ' && typeof msg[1] === 'string') {
      return JSON.stringify(['CLOSED', msg[1], `invalid: ${reason}`]);
    }
  } catch {
    // not JSON at all: a NOTICE is all that can be said
  }
  return JSON.stringify(['NOTICE', `invalid: ${reason}`]);
}

// The library writes each message with ws.send as one JSON text; only the OK
// frames are held, so EVENT, EOSE and NOTICE keep their timing.
function delayOks(ws, ms) {
  const send = ws.send.bind(ws);
  ws.send = (data, ...rest) => {
    if (typeof data !== 'string' || !data.startsWith('["OK"')) return send(data, ...rest);
    if (ms === Infinity) return undefined;
    setTimeout(() => {
      if (ws.readyState === ws.OPEN) send(data, ...rest);
    }, ms);
  };
}

const GIFT_WRAP = 1059;

// Whether a REQ filter can match gift wraps, and whether it asks only for
// the wraps of the signed-in `keys`.

const mayMatchWraps = (f) => !Array.isArray(f.kinds) || f.kinds.includes(GIFT_WRAP);
const onlyWrapsOf = (f, keys) => Array.isArray(f['#p']) && f['#p'].length > 0 && f['#p'].every((p) => keys.has(p));

// Holds the library's challenge back until release() (--auth-late).
function holdChallenge(ws) {
  const send = ws.send.bind(ws);
  let held = null;
  let released = false;
  ws.send = (data, ...rest) => {
    if (!released && typeof data === 'string' && data.startsWith('["AUTH"')) {
      held = [data, ...rest];
      return undefined;
    }
    return send(data, ...rest);
  };
  return () => {
    if (released) return;
    released = true;
    if (held) send(...held);
  };
}

// The NIP-42 gate in front of the library's handling; returns true when the
// message was answered here. `keys` holds the connection's signed-in keys;
// `refused` runs after each refusal.
function authGate(ws, message, keys, refused) {
  const refuse = (m) => {
    ws.send(JSON.stringify(m));
    refused();
    return true;
  };
  if (message[0] === 'EVENT' && keys.size === 0) {
    const id = message[1] && typeof message[1].id === 'string' ? message[1].id : '';
    return refuse(['OK', id, false, 'auth-required: this relay takes events only from signed-in clients']);
  }
  if (message[0] === 'REQ') {
    const filters = message.slice(2).filter((f) => f && typeof f === 'object');
    const wraps = filters.filter(mayMatchWraps);
    if (wraps.length === 0) return false;
    if (keys.size === 0) {
      return refuse(['CLOSED', message[1], 'auth-required: gift wraps are served only to their signed-in recipient']);
    }
    if (!wraps.every((f) => onlyWrapsOf(f, keys))) {
      return refuse(['CLOSED', message[1], 'restricted: gift wraps are served only to their recipient']);
    }
  }
  return false;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const repo = new EventRepositorySqlite(opts.db);
  await repo.init();
  const relay = new NostrRelay(repo, {
    logger: stderrLogger(opts.verbose),
    logLevel: opts.verbose ? LogLevel.DEBUG : LogLevel.WARN,
    // Both caches make the relay answer from stale state: a REQ repeated
    // within the TTL misses events stored since, and a re-published id gets
    // the first verdict replayed. Tests re-send and re-query all the time.
    filterResultCacheTtl: 0,
    eventHandlingResultCacheTtl: 0,
    maxSubscriptionsPerClient: 64,
    // NIP-42 is on when the relay has a host name to check AUTH events
    // against: the one its clients connect to.
    ...(opts.auth ? { hostname: opts.host } : {}),
  });
  // Gift wraps carry a 32 KB envelope body encrypted twice; with JSON
  // escaping that can pass the library's 100 KB default content limit.
  const validator = new Validator({ maxContentLength: Math.max(262144, opts.maxMessage ?? 0) });

  const maxPayload = Math.max(1 << 20, opts.maxMessage ?? 0);
  const info = {
    name: 'tindrell test relay',
    supported_nips: opts.auth ? [1, 11, 42] : [1, 11],
    limitation: {
      max_message_length: opts.infoMaxMessage ?? maxPayload,
      ...(opts.infoMaxContent !== null ? { max_content_length: opts.infoMaxContent } : {}),
      auth_required: opts.auth,
      payment_required: opts.infoPayment,
      restricted_writes: opts.auth,
      ...(opts.infoMinPow !== null ? { min_pow_difficulty: opts.infoMinPow } : {}),
    },
  };
  const server = http.createServer((req, res) => {
    if (String(req.headers.accept ?? '').includes('application/nostr+json')) {
      res.writeHead(200, { 'Content-Type': 'application/nostr+json', 'Access-Control-Allow-Origin': '*' });
      res.end(JSON.stringify(info));
      return;
    }
    res.writeHead(426, { 'Content-Type': 'text/plain' });
    res.end('a Nostr relay: connect with a WebSocket\n');
  });
  const wss = new WebSocketServer({ server, maxPayload });
  wss.on('connection', (ws, req) => {
    if (opts.noOk) delayOks(ws, Infinity);
    else if (opts.okDelay > 0) delayOks(ws, opts.okDelay);
    // The library keeps one signed-in key per connection (the last); the
    // gate keeps them all. A valid AUTH counts here before the library
    // answers it, so a message sent after its OK always sees it.
    const keys = new Set();
    const refused = opts.authLate ? holdChallenge(ws) : () => {};
    relay.handleConnection(ws, req.socket.remoteAddress);
    ws.on('message', async (data) => {
      let message;
      try {
        message = await validator.validateIncomingMessage(data);
      } catch (err) {
        ws.send(rejectionFor(data, err instanceof Error ? err.message : String(err)));
        return;
      }
      if (opts.auth && message[0] === 'AUTH' && message[1] && typeof message[1] === 'object' &&
          !EventUtils.isSignedEventValid(message[1], relay.getClientContext(ws).id, opts.host)) {
        keys.add(message[1].pubkey);
      }
      if (opts.auth && authGate(ws, message, keys, refused)) return;
      if (opts.noticeInsteadOfOk && message[0] === 'EVENT') {
        ws.send(JSON.stringify(['NOTICE', 'error: message too large, not taken']));
        return;
      }
      try {
        await relay.handleMessage(ws, message);
      } catch (err) {
        process.stderr.write(`relay: error handling message: ${err instanceof Error ? err.message : err}\n`);
      }
    });
    ws.on('close', () => relay.handleDisconnect(ws));
    ws.on('error', () => relay.handleDisconnect(ws));
  });

  await new Promise((resolve, reject) => {
    server.once('listening', resolve);
    server.once('error', reject);
    server.listen(opts.port, opts.host);
  });
  const { port } = server.address();
  const shownHost = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  process.stdout.write(`relay listening ws://${shownHost}:${port}\n`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    for (const c of wss.clients) c.terminate();
    await new Promise((resolve) => wss.close(resolve));
    await new Promise((resolve) => server.close(resolve));
    await relay.destroy();
    await repo.destroy();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  process.stderr.write(`relay: ${err instanceof Error ? err.stack : err}\n`);
  process.exit(1);
});
