// A tiny operator-side client for driving the simulator in tests. It is built
// only on nostr-tools' own NIP-59 code and ws, and shares nothing with the
// simulator's sources, so the two check each other.
import WebSocket from 'ws';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip59 from 'nostr-tools/nip59';
import { randomBytes } from 'node:crypto';

const KINDS = {
  20101: ['sys.hello', 'sys.ping', 'sys.info', 'exec.run', 'fs.stat', 'fs.read', 'fs.write',
    'svc.list', 'svc.control', 'agent.config', 'agent.restart', 'agent.update'],
  20102: ['sys.hello.ok', 'sys.pong', 'sys.info.ok', 'exec.result', 'fs.stat.ok', 'fs.read.ok',
    'fs.write.ok', 'svc.list.ok', 'svc.control.ok', 'agent.config.ok', 'error'],
  20103: ['stream'],
  20104: ['exec.cancel', 'ack'],
  20105: ['rtc.offer', 'rtc.answer', 'rtc.close'],
};
export const kindOf = (type) => Number(Object.keys(KINDS).find((k) => KINDS[k].includes(type)) ?? 20101);
const RESPONSES = new Set(KINDS[20102]);

const B32 = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
export function ulid() {
  let t = Date.now();
  let s = '';
  for (let i = 0; i < 10; i++) {
    s = B32[t % 32] + s;
    t = Math.floor(t / 32);
  }
  for (const b of randomBytes(16)) s += B32[b & 31];
  return s;
}

export class TestClient {
  constructor(relayUrl) {
    this.url = relayUrl;
    this.sk = generateSecretKey();
    this.pk = getPublicKey(this.sk);
    this.inbox = []; // {env, author, kind}
    this.waiters = new Set();
  }

  async connect() {
    this.ws = new WebSocket(this.url);
    this.oks = new Map();
    await new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    const eose = new Promise((resolve) => { this.onEose = resolve; });
    this.ws.on('message', (d) => this.onMessage(JSON.parse(d.toString())));
    const since = Math.floor(Date.now() / 1000) - 300 - 172800;
    this.ws.send(JSON.stringify(['REQ', 'c', { kinds: [1059], '#p': [this.pk], since }]));
    await eose;
  }

  onMessage(m) {
    if (m[0] === 'EOSE') this.onEose?.();
    if (m[0] === 'OK') this.oks.get(m[1])?.(m[2] === true ? null : new Error(`relay refused: ${m[3]}`));
    if (m[0] !== 'EVENT') return;
    const wrap = m[2];
    let rumor;
    let env;
    try {
      if (!verifyEvent(wrap)) throw new Error('badly signed gift wrap');
      rumor = nip59.unwrapEvent(wrap, this.sk);
      env = JSON.parse(rumor.content);
    } catch (err) {
      this.undecodable = (this.undecodable ?? 0) + 1;
      return;
    }
    const item = { env, author: rumor.pubkey, kind: rumor.kind, createdAt: rumor.created_at, wrap, raw: rumor.content };
    this.inbox.push(item);
    for (const w of [...this.waiters]) w(item);
  }

  envelope(type, body, { id = ulid(), rid, seq, ts = Math.floor(Date.now() / 1000) } = {}) {
    const env = { v: 1, id };
    if (rid) env.rid = rid;
    env.type = type;
    env.ts = ts;
    if (seq) env.seq = seq;
    env.body = body ?? {};
    return env;
  }

  // Seals and publishes; resolves when the relay has accepted the wrap.
  async publish(agentPk, env, kind = kindOf(env.type)) {
    const wrap = nip59.wrapEvent({ kind, content: JSON.stringify(env), created_at: env.ts, tags: [] }, this.sk, agentPk);
    const ok = new Promise((resolve, reject) => this.oks.set(wrap.id, (err) => (err ? reject(err) : resolve())));
    this.ws.send(JSON.stringify(['EVENT', wrap]));
    await ok;
    return env;
  }

  // Resolves with the first inbox item (already there or still to come)
  // that satisfies pred; rejects after timeoutMs.
  waitFor(pred, timeoutMs = 10000, what = 'envelope') {
    const have = this.inbox.find(pred);
    if (have) return Promise.resolve(have);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`timed out waiting for ${what}`));
      }, timeoutMs);
      const w = (item) => {
        if (!pred(item)) return;
        clearTimeout(timer);
        this.waiters.delete(w);
        resolve(item);
      };
      this.waiters.add(w);
    });
  }

  async request(agentPk, type, body, { timeoutMs = 10000, id } = {}) {
    const env = await this.publish(agentPk, this.envelope(type, body, { id }));
    const item = await this.waitFor(
      (it) => it.env.rid === env.id && RESPONSES.has(it.env.type) && it.author === agentPk,
      timeoutMs, `answer to ${type}`);
    return item.env;
  }

  // Runs a command the way the operator's console does: put chunks back in
  // order, acknowledge contiguous progress every 8 chunks, at the end and on
  // a 750 ms ticker while incomplete.
  async run(agentPk, req, { timeoutMs = 30000, cancelAfterMs } = {}) {
    const env = await this.publish(agentPk, this.envelope('exec.run', req));
    const out = { stdout: [], stderr: [], acks: [], streamsSeen: 0, events: [] };
    const pending = new Map();
    let next = 0;
    let total = -1;
    let result = null;
    const ack = (seq) => {
      out.acks.push(seq);
      this.publish(agentPk, this.envelope('ack', { rid: env.id, seq }, { rid: env.id })).catch(() => {});
    };
    let lastAcked = -2;
    let repeats = 0;
    return new Promise((resolve, reject) => {
      const finish = (err) => {
        clearInterval(ticker);
        clearTimeout(deadline);
        this.waiters.delete(w);
        if (err) return reject(err);
        return resolve({ ...out, id: env.id, result, stdout: Buffer.concat(out.stdout), stderr: Buffer.concat(out.stderr) });
      };
      const deadline = setTimeout(() => finish(new Error(`run incomplete: have ${next} of ${total} chunks, result ${!!result}`)), timeoutMs);
      const ticker = setInterval(() => {
        if ((total >= 0 && next >= total) || next === 0) return;
        const j = next - 1;
        if (j !== lastAcked) { ack(j); lastAcked = j; repeats = 0; } else if (repeats < 4) { ack(j); repeats++; }
      }, 750);
      if (cancelAfterMs !== undefined) {
        setTimeout(() => this.publish(agentPk, this.envelope('exec.cancel', { rid: env.id }, { rid: env.id })).catch(() => {}), cancelAfterMs);
      }
      const w = (it) => {
        if (it.env.rid !== env.id || it.author !== agentPk) return;
        out.events.push(it.env.type === 'stream' ? `s${it.env.seq ?? 0}` : it.env.type);
        if (it.env.type === 'error') return finish(Object.assign(new Error(it.env.body.message), { proto: it.env.body }));
        if (it.env.type === 'stream') {
          out.streamsSeen++;
          const s = it.env.seq ?? 0;
          if (s < next || pending.has(s)) return undefined;
          pending.set(s, it.env.body);
          const before = next;
          while (pending.has(next)) {
            const c = pending.get(next);
            pending.delete(next);
            if (c.fd === 'stdout' || c.fd === 'stderr') out[c.fd].push(Buffer.from(c.data, 'base64'));
            next++;
          }
          if (next > before && (next % 8 === 0 || (total >= 0 && next >= total))) {
            ack(next - 1);
            repeats = next - 1 === lastAcked ? repeats + 1 : 0;
            lastAcked = next - 1;
          }
        } else if (it.env.type === 'exec.result') {
          result = it.env;
          total = Math.max(0, it.env.seq ?? 0);
          if (next > 0) ack(next - 1);
        }
        if (result && next >= total) finish();
        return undefined;
      };
      this.waiters.add(w);
      for (const it of this.inbox) w(it);
    });
  }

  close() {
    this.ws?.terminate();
  }
}
