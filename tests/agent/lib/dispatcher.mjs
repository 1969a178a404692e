// Turns received gift wraps into envelopes, drops what is stale, forged or a
// repeat, and hands requests to their handlers. A request is served once per
// id; when the client asks again (same id, new ts) the stored answer goes out
// again under its own id, so nothing is done twice (an append, a command).
import {
  KIND_OF, ProtoError, decodeEnvelope, encodeEnvelope, isFresh, makeEnvelope, nowSeconds,
  requestBody, validateEnvelope, FRESH_SECONDS,
} from './envelope.mjs';
import { unwrap, wrap } from './wrap.mjs';
import { BoundedSet } from './transport.mjs';

const ANSWER_TTL_MS = 15 * 60 * 1000;
const MAX_ANSWERS = 4096;

export class Dispatcher {
  constructor({ sk, pk, transport, faults, log, allow = [] }) {
    this.sk = sk;
    this.pk = pk;
    this.transport = transport;
    this.faults = faults;
    this.log = log;
    this.allow = new Set(allow.map((a) => a.toLowerCase()));
    this.handlers = new Map(); // type -> async ({env, body, author}) => {type, body}
    this.special = new Map(); // type -> (inbound) => void, for types that manage their own replies
    this.answers = new Map(); // author:id -> {envs, at, pending}
    this.seenCopies = new BoundedSet(20000); // id:ts of envelopes already handled
    this.caps = new Set();
  }

  // Plain request/response: the handler returns the answer's type and body,
  // or throws a ProtoError that becomes an `error` answer.
  handle(type, fn) { this.handlers.set(type, fn); }

  // Types whose handler sends its own envelopes (exec.run, ack, exec.cancel, ...).
  route(type, fn) { this.special.set(type, fn); }

  // Capability names (sys.info, fs.read, exec.sh, ...) that modules declare
  // as they register; reported in sys.hello.ok.
  addCapability(...names) {
    for (const n of names) this.caps.add(n);
  }

  capabilityNames() { return [...this.caps]; }

  onEvent(event) {
    let v;
    try {
      v = unwrap(this.sk, event);
    } catch (err) {
      // Relays deliver wraps for others too; nothing to report to anyone.
      this.log('debug', 'unwrap failed', { event: event.id, err: err.message });
      return;
    }
    if (!isFresh(v.createdAt)) {
      this.log('debug', 'stale envelope dropped', { event: event.id, age: nowSeconds() - v.createdAt });
      return;
    }
    if (this.allow.size > 0 && !this.allow.has(v.author)) {
      this.log('warn', 'envelope from a sender not allowed', { author: v.author });
      return;
    }
    let env;
    try {
      env = decodeEnvelope(v.content);
    } catch (err) {
      this.log('warn', 'rumor is not an envelope', { author: v.author, err: err.message });
      return;
    }
    const kind = KIND_OF.get(env.type);
    if (kind !== undefined && kind !== v.kind) {
      this.log('warn', 'type does not belong in rumor kind', { type: env.type, kind: v.kind });
      return;
    }
    if (env.ts > 0 && Math.abs(env.ts - v.createdAt) > FRESH_SECONDS) {
      this.log('warn', 'envelope ts does not mirror the rumor created_at', { type: env.type });
      return;
    }
    if (!this.seenCopies.add(`${env.id}:${env.ts}`)) {
      this.log('debug', 'repeated envelope dropped', { type: env.type, id: env.id });
      return;
    }
    this.log('debug', 'received', { type: env.type, id: env.id, rid: env.rid, seq: env.seq, author: v.author });
    if (this.faults.cfg.silent) return;
    this.dispatch(env, v.author).catch((err) => {
      this.log('error', 'dispatch failed', { type: env.type, err: err.stack || err.message });
    });
  }

  async dispatch(env, author) {
    const problem = validateEnvelope(env);
    if (problem) {
      // Only requests get an answer; answering an answer could loop.
      if (env.id && (v20101(env.type) || problem.code === 'E_UNKNOWN_METHOD')) {
        this.send(author, makeEnvelope('error', problem.toBody(), { rid: env.id }));
      }
      this.log('warn', 'invalid envelope', { type: env.type, err: problem.message });
      return;
    }
    const key = `${author}:${env.id}`;
    const previous = this.answers.get(key);
    if (previous) {
      if (previous.pending) return; // still working on it; the answer will come
      if (previous.resend) {
        previous.resend();
      } else {
        for (const e of previous.envs) this.send(author, { ...e, ts: nowSeconds() });
      }
      this.log('debug', 're-answered repeated request', { type: env.type, id: env.id });
      return;
    }
    const code = v20101(env.type) ? this.faults.errorFor(env.type) : '';
    if (code) {
      this.remember(key, [this.answer(author, env, 'error', new ProtoError(code, `${env.type} refused (injected fault)`).toBody())]);
      return;
    }
    const special = this.special.get(env.type);
    if (special) {
      // A special route may claim the id to serve repeats itself.
      const claim = special({ env, author, dispatcher: this });
      if (claim && typeof claim.resend === 'function') this.remember(key, [], claim.resend);
      return;
    }
    const handler = this.handlers.get(env.type);
    if (!handler) {
      if (v20101(env.type)) {
        const err = new ProtoError('E_UNKNOWN_METHOD', `unsupported type ${JSON.stringify(env.type)}`, { detail: { type: env.type } });
        this.remember(key, [this.answer(author, env, 'error', err.toBody())]);
      } else {
        this.log('debug', 'ignored', { type: env.type, id: env.id });
      }
      return;
    }
    this.answers.set(key, { envs: [], at: Date.now(), pending: true });
    let type;
    let body;
    try {
      ({ type, body } = await handler({ env, body: requestBody(env), author }));
    } catch (err) {
      const pe = err instanceof ProtoError ? err : new ProtoError('E_INTERNAL', err.message);
      if (!(err instanceof ProtoError)) this.log('error', 'handler failed', { type: env.type, err: err.stack });
      type = 'error';
      body = pe.toBody();
    }
    this.remember(key, [this.answer(author, env, type, body)]);
  }

  answer(author, req, type, body) {
    const env = makeEnvelope(type, body, { rid: req.id });
    this.send(author, env);
    return env;
  }

  remember(key, envs, resend) {
    const now = Date.now();
    this.answers.delete(key);
    this.answers.set(key, { envs, at: now, pending: false, resend });
    for (const [k, a] of this.answers) {
      if (this.answers.size <= MAX_ANSWERS && now - a.at < ANSWER_TTL_MS) break;
      this.answers.delete(k);
    }
  }

  // Every outgoing envelope passes through the fault switches.
  send(recipient, env) {
    this.faults.send(env, (e) => this.publish(recipient, e));
  }

  publish(recipient, env) {
    const content = encodeEnvelope(env);
    const ev = wrap(this.sk, recipient, KIND_OF.get(env.type), content, env.ts);
    this.log('debug', 'sent', { type: env.type, id: env.id, rid: env.rid, seq: env.seq, event: ev.id });
    this.transport.publish(ev).catch((err) => this.log('warn', 'publish failed', { err: err.message }));
  }
}

function v20101(type) {
  return KIND_OF.get(type) === 20101;
}
