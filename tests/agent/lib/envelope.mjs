// The client-agent envelope: ids, the type-to-kind table, encoding with the
// exact key order and omission rules the client expects, and validation of
// what arrives.
import { randomBytes } from 'node:crypto';

export const PROTO_VERSION = 1;
export const MAX_BODY_BYTES = 32768;
export const FRESH_SECONDS = 300;

const KIND_TYPES = {
  20100: ['pair.beacon', 'pair.hello', 'pair.confirm', 'pair.ack'],
  20101: ['sys.hello', 'sys.ping', 'sys.info', 'exec.run', 'fs.stat', 'fs.read', 'fs.write',
    'svc.list', 'svc.control', 'agent.config', 'agent.restart', 'agent.update'],
  20102: ['sys.hello.ok', 'sys.pong', 'sys.info.ok', 'exec.result', 'fs.stat.ok', 'fs.read.ok',
    'fs.write.ok', 'svc.list.ok', 'svc.control.ok', 'agent.config.ok', 'error'],
  20103: ['stream'],
  20104: ['exec.cancel', 'ack'],
  20105: ['rtc.offer', 'rtc.answer', 'rtc.close'],
};

export const KIND_OF = new Map();
for (const [kind, types] of Object.entries(KIND_TYPES)) {
  for (const t of types) KIND_OF.set(t, Number(kind));
}
export const MIN_KIND = 20100;
export const MAX_KIND = 20105;

const NEEDS_RID = new Set(['stream', 'exec.result', 'exec.cancel', 'ack', 'error']);

export const ERROR_CODES = new Set(['E_VERSION', 'E_UNKNOWN_METHOD', 'E_BAD_REQUEST', 'E_DENIED',
  'E_TIMEOUT', 'E_CANCELLED', 'E_BUSY', 'E_EXEC', 'E_IO', 'E_INTERNAL']);

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const ULID_RE = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/i;

export function newID(nowMs = Date.now()) {
  let out = '';
  let t = nowMs;
  for (let i = 0; i < 10; i++) {
    out = CROCKFORD[t % 32] + out;
    t = Math.floor(t / 32);
  }
  // 80 random bits = 16 base-32 digits; one byte per digit, low 5 bits used.
  const r = randomBytes(16);
  for (let i = 0; i < 16; i++) out += CROCKFORD[r[i] & 31];
  return out;
}

export const nowSeconds = () => Math.floor(Date.now() / 1000);

// Protocol error record, the body of an `error` envelope.
export class ProtoError extends Error {
  constructor(code, message, { retryable = false, detail } = {}) {
    super(message ? `${code}: ${message}` : code);
    this.code = code;
    this.protoMessage = message;
    this.retryable = retryable;
    this.detail = detail;
  }

  toBody() {
    const b = { code: this.code, message: this.protoMessage ?? '', retryable: !!this.retryable };
    if (this.detail && Object.keys(this.detail).length > 0) b.detail = this.detail;
    return b;
  }
}

// Drops keys whose value is the zero value of its type, for the fields the
// wire format marks "omitted when empty". Keys not listed are kept as given.
export function omitEmpty(obj, keys) {
  const out = {};
  for (const [k, v] of Object.entries(obj)) {
    if (keys.includes(k) && isEmpty(v)) continue;
    out[k] = v;
  }
  return out;
}

function isEmpty(v) {
  if (v === undefined || v === null || v === '' || v === 0 || v === false) return true;
  if (Array.isArray(v)) return v.length === 0;
  if (typeof v === 'object') return Object.keys(v).length === 0;
  return false;
}

export function makeEnvelope(type, body, { rid = '', seq = 0, ts = nowSeconds(), id = newID() } = {}) {
  return { v: PROTO_VERSION, id, rid, type, ts, seq, fin: false, body: JSON.stringify(body ?? {}) };
}

// Writes the envelope with its keys in the wire order; `body` is the raw
// JSON object text, spliced in unchanged.
export function encodeEnvelope(env) {
  let s = `{"v":${env.v},"id":${JSON.stringify(env.id)}`;
  if (env.rid) s += `,"rid":${JSON.stringify(env.rid)}`;
  s += `,"type":${JSON.stringify(env.type)},"ts":${env.ts}`;
  if (env.seq) s += `,"seq":${env.seq}`;
  if (env.fin) s += ',"fin":true';
  s += `,"body":${env.body}`;
  return s + '}';
}

// Key names are matched without regard to case, as the client's reader does.
export function lowerKeys(obj) {
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return obj;
  const out = {};
  for (const [k, v] of Object.entries(obj)) {
    const lk = k.toLowerCase();
    if (!(lk in out)) out[lk] = v;
  }
  return out;
}

// Parses rumor content into an envelope. The body is kept as raw JSON text
// (re-serialised from the parsed value, which is what reaches handlers).
export function decodeEnvelope(text) {
  let raw;
  try {
    raw = JSON.parse(text);
  } catch (err) {
    throw new Error(`not JSON: ${err.message}`);
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) throw new Error('not a JSON object');
  const r = lowerKeys(raw);
  const intOr0 = (x) => (typeof x === 'number' && Number.isInteger(x) ? x : 0);
  return {
    v: intOr0(r.v),
    id: typeof r.id === 'string' ? r.id : '',
    rid: typeof r.rid === 'string' ? r.rid : '',
    type: typeof r.type === 'string' ? r.type : '',
    ts: intOr0(r.ts),
    seq: intOr0(r.seq),
    fin: r.fin === true,
    body: r.body === undefined ? '' : JSON.stringify(r.body),
    bodyValue: r.body,
  };
}

// The same checks, in the same order, as the client applies before sealing.
export function validateEnvelope(env) {
  if (!env) return new ProtoError('E_BAD_REQUEST', 'nil envelope');
  if (env.v !== PROTO_VERSION) {
    return new ProtoError('E_VERSION', `unsupported protocol version ${env.v}`, { detail: { got: env.v, want: PROTO_VERSION } });
  }
  if (!env.id) return new ProtoError('E_BAD_REQUEST', 'missing id');
  if (!ULID_RE.test(env.id)) return new ProtoError('E_BAD_REQUEST', 'id is not a ULID', { detail: { id: env.id } });
  if (!env.type) return new ProtoError('E_BAD_REQUEST', 'missing type');
  if (!KIND_OF.has(env.type)) {
    return new ProtoError('E_UNKNOWN_METHOD', `unknown type ${JSON.stringify(env.type)}`, { detail: { type: env.type } });
  }
  if (env.ts <= 0) return new ProtoError('E_BAD_REQUEST', 'missing ts');
  if (env.seq < 0) return new ProtoError('E_BAD_REQUEST', 'negative seq');
  if (NEEDS_RID.has(env.type) && !env.rid) {
    return new ProtoError('E_BAD_REQUEST', `type ${JSON.stringify(env.type)} requires rid`);
  }
  if (!env.body) return new ProtoError('E_BAD_REQUEST', 'missing body');
  const len = Buffer.byteLength(env.body);
  if (len > MAX_BODY_BYTES) {
    return new ProtoError('E_BAD_REQUEST', 'body exceeds 32 KB', { detail: { bytes: len, max: MAX_BODY_BYTES } });
  }
  if (env.bodyValue === null) return new ProtoError('E_BAD_REQUEST', 'body is null');
  if (typeof env.bodyValue !== 'object' || Array.isArray(env.bodyValue)) {
    return new ProtoError('E_BAD_REQUEST', 'body is not a JSON object', { detail: { cause: 'not an object' } });
  }
  return null;
}

export function isFresh(tsSeconds, now = nowSeconds()) {
  return Math.abs(now - tsSeconds) <= FRESH_SECONDS;
}

// Request bodies, with lower-cased keys; anything but an object is a schema
// mismatch.
export function requestBody(env) {
  const v = env.bodyValue;
  if (v === undefined || env.body === '') throw new ProtoError('E_BAD_REQUEST', 'empty body');
  if (!v || typeof v !== 'object' || Array.isArray(v)) {
    throw new ProtoError('E_BAD_REQUEST', `body does not match schema for ${env.type}`, { detail: { cause: 'not an object' } });
  }
  return lowerKeys(v);
}

export function schemaError(type, cause) {
  return new ProtoError('E_BAD_REQUEST', `body does not match schema for ${type}`, { detail: { cause } });
}
