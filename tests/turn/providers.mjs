// Local stand-ins for the relay credential providers, for the turn tests.
// Each endpoint checks the request the way the real service would (method,
// path, authorisation, body) and answers with a realistic document; the key
// id or account SID in the path picks a scenario (a malformed answer, a 500,
// a slow answer, an endless body...). The signed endpoints verify the NIP-98
// header with nostr-tools.
//
//   node providers.mjs PUBKEY   → prints "listening PORT", serves until killed
//
// Every request is also printed as one line, "request N METHOD PATH" and its
// headers as JSON, before it is answered, so a test can check what was sent
// (which secret went to which provider).
import http from 'node:http';

const pure = await import(new URL('../interop/node_modules/nostr-tools/lib/esm/pure.js', import.meta.url)).catch(
  (e) => {
    console.error(`nostr-tools is not installed in tests/interop (scripts/install-deps.sh): ${e.message}`);
    process.exit(1);
  },
);

const expectedPubkey = process.argv[2] ?? '';
const CF_TOKEN = 'cf-token-0123';
const TW_SID = 'AC0123456789abcdef0123456789abcdef';
const TW_AUTH = 'auth-token-xyz';
const TW_KEY = 'SK00112233445566778899aabbccddeeff';
const TW_KEY_SECRET = 'key:secret-with-colon';

const cloudflareDoc = {
  iceServers: [
    {
      urls: [
        'stun:stun.cloudflare.com:3478',
        'turn:turn.cloudflare.com:3478?transport=udp',
        'turn:turn.cloudflare.com:3478?transport=tcp',
        'turns:turn.cloudflare.com:5349?transport=tcp',
      ],
      username: 'g0a1b2c3d4e5f6',
      credential: 'cf-cred-1',
    },
  ],
};

const docs = {
  // Two entries with the same credentials, a stun-only entry, a second pair.
  many: {
    iceServers: [
      { urls: 'stun:stun.example.net:3478' },
      { urls: ['turn:a.example.net:3478?transport=udp', 'stun:a.example.net'], username: 'u1', credential: 'c1' },
      { url: 'turns:a.example.net:5349', username: 'u1', credential: 'c1' },
      { urls: ['turn:a.example.net:3478?transport=udp'], username: 'u1', credential: 'c1' },
      { urls: ['turn:b.example.net:3478'], username: 'u2', credential: 'c2' },
    ],
  },
  single: {
    iceServers: { urls: 'turn:single.example.net:3478', username: 'su', credential: 'sc' },
  },
  emptycreds: {
    iceServers: [{ urls: ['turn:a.example.net:3478'], username: '', credential: '' }],
  },
  stunonly: { iceServers: [{ urls: ['stun:a.example.net:3478'], username: 'u', credential: 'c' }] },
  // Addresses the WebRTC stack would refuse (each one takes the whole list
  // down), beside two it takes; the capital scheme is mended, not dropped.
  badaddrs: {
    iceServers: [
      {
        urls: [
          'TURN:bad.example.net:3478',
          'turns:bad.example.net:5349?transport=tls',
          'turn:bad.example.net:99999',
          'turn:op@bad.example.net:3478',
          'turn:bad.example.net:3478?transport=udp',
        ],
        username: 'bu',
        credential: 'bc',
      },
    ],
  },
  // One credential pair listing 10,770 addresses in 226 KB.
  flood: {
    iceServers: [
      {
        urls: Array.from({ length: 10770 }, (_, i) => `turn:r${i}.ex:3478`),
        username: 'fu',
        credential: 'fc',
      },
    ],
  },
};

function send(res, status, doc) {
  const body = typeof doc === 'string' ? doc : JSON.stringify(doc);
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(body);
}

// Answers per scenario; undefined means "the normal document".
function scenario(res, name, normal) {
  switch (name) {
    case 'malformed':
      return send(res, 200, '{"iceServers": [ {"urls": "turn:x", ');
    case 'err500':
      return send(res, 500, 'internal trouble\u001b[2J');
    case 'slow':
      setTimeout(() => send(res, 200, normal), 8000).unref();
      return;
    case 'huge': {
      // An endless 2 GB body: written as fast as the client takes it.
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': String(2 * 1024 ** 3) });
      const chunk = Buffer.alloc(64 * 1024, 0x20);
      let sent = 0;
      const pump = () => {
        while (sent < 2 * 1024 ** 3) {
          sent += chunk.length;
          if (!res.write(chunk)) return res.once('drain', pump);
        }
        res.end();
      };
      res.on('close', () => {
        sent = Infinity;
      });
      return pump();
    }
    default:
      return send(res, 200, docs[name] ?? normal);
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// Returns the reason a NIP-98 header is refused, or '' when it is good.
function checkNip98(req, url) {
  const auth = req.headers.authorization ?? '';
  if (!auth.startsWith('Nostr ')) return 'no Nostr authorization';
  let ev;
  try {
    ev = JSON.parse(Buffer.from(auth.slice(6), 'base64').toString('utf8'));
  } catch {
    return 'undecodable event';
  }
  if (!pure.verifyEvent(ev)) return 'bad signature';
  if (ev.kind !== 27235) return 'wrong kind';
  if (expectedPubkey && ev.pubkey !== expectedPubkey) return 'unknown key';
  const tag = (n) => ev.tags.find((t) => t[0] === n)?.[1];
  if (tag('u') !== url) return `u tag ${tag('u')} is not ${url}`;
  if (tag('method') !== req.method) return 'wrong method tag';
  if (!/^[0-9a-f]{32}$/.test(tag('nonce') ?? '')) return 'bad nonce';
  if (Math.abs(Date.now() / 1000 - ev.created_at) > 60) return 'stale';
  if (ev.content !== '') return 'content not empty';
  return '';
}

let requests = 0;
const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  requests += 1;
  console.log(`request ${requests} ${req.method} ${req.url} ${JSON.stringify(req.headers)}`);
  const url = new URL(req.url, `http://${req.headers.host}`);
  const path = url.pathname;

  let m = path.match(/^\/cf\/v1\/turn\/keys\/([^/]+)\/credentials\/generate-ice-servers$/);
  if (m) {
    if (req.method !== 'POST') return send(res, 405, { errors: [{ code: 10405, message: 'Method not allowed' }] });
    if (req.headers.authorization !== `Bearer ${CF_TOKEN}`) {
      return send(res, 401, { success: false, errors: [{ code: 10000, message: 'Authentication error' }] });
    }
    if (req.headers['content-type'] !== 'application/json' || body !== '{"ttl":3600}') {
      return send(res, 400, { errors: [{ code: 10400, message: `bad request body ${body}` }] });
    }
    return scenario(res, decodeURIComponent(m[1]), cloudflareDoc);
  }

  m = path.match(/^\/tw\/2010-04-01\/Accounts\/([^/]+)\/Tokens\.json$/);
  if (m) {
    const sid = decodeURIComponent(m[1]);
    const basic = (req.headers.authorization ?? '').replace(/^Basic /, '');
    const [user, ...rest] = Buffer.from(basic, 'base64').toString('utf8').split(':');
    const pass = rest.join(':');
    const okAuth = (user === sid && pass === TW_AUTH) || (user === TW_KEY && pass === TW_KEY_SECRET);
    if (req.method !== 'POST') return send(res, 405, { message: 'Method not allowed', status: 405 });
    if (!okAuth) return send(res, 401, { code: 20003, message: 'Authenticate', status: 401 });
    if (req.headers['content-type'] !== 'application/x-www-form-urlencoded' || body !== '') {
      return send(res, 400, { message: 'bad request', status: 400 });
    }
    return scenario(res, sid === TW_SID ? '' : sid, {
      account_sid: TW_SID,
      date_created: 'Tue, 15 Dec 2026 19:00:00 +0000',
      ttl: '86400',
      username: 'tw-user-top',
      password: 'tw-pass-top',
      ice_servers: [
        { url: 'stun:global.stun.twilio.com:3478', urls: 'stun:global.stun.twilio.com:3478' },
        {
          url: 'turn:global.turn.twilio.com:3478?transport=udp',
          urls: 'turn:global.turn.twilio.com:3478?transport=udp',
          username: 'tw-user-top',
          credential: 'tw-pass-top',
        },
        { urls: 'turn:global.turn.twilio.com:3478?transport=tcp' },
        { urls: 'turns:global.turn.twilio.com:443?transport=tcp', username: 'other', credential: 'other-cred' },
      ],
    });
  }

  if (path === '/getTurns' || path.startsWith('/custom')) {
    if (req.method !== 'GET') return send(res, 405, { error: 'method not allowed' });
    const why = checkNip98(req, url.href);
    if (why) return send(res, 401, { error: `refused: ${why}` });
    return scenario(res, url.searchParams.get('s') ?? '', {
      iceServers: [
        { urls: ['stun:relay.tindrell.test:3478'] },
        { urls: ['turn:relay.tindrell.test:3478?transport=udp', 'turns:relay.tindrell.test:5349'], username: 'tu', credential: 'tc' },
      ],
    });
  }

  send(res, 404, { error: 'no such path' });
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
