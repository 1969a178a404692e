// Relay connections over ws: one link per relay, reconnecting with back-off,
// one subscription re-sent on every reconnect, publication to every relay,
// and de-duplication of events that arrive through more than one relay.
// With a key, a relay's NIP-42 challenge is answered with it, and a REQ or
// EVENT the relay refused with "auth-required:" is sent again once signed in.
import WebSocket from 'ws';
import { EventEmitter } from 'node:events';
import { finalizeEvent } from 'nostr-tools/pure';

const MAX_QUEUE = 4096;
const OK_TIMEOUT_MS = 10000;

export class BoundedSet {
  constructor(max) {
    this.max = max;
    this.items = new Map();
  }

  // Returns true when the key was new.
  add(key) {
    if (this.items.has(key)) return false;
    this.items.set(key, true);
    if (this.items.size > this.max) this.items.delete(this.items.keys().next().value);
    return true;
  }

  has(key) { return this.items.has(key); }
}

const AUTH_REQUIRED = /^auth-required:/;

class RelayLink extends EventEmitter {
  constructor(url, log, authKey) {
    super();
    this.url = url;
    this.log = log;
    this.authKey = authKey;
    this.authId = '';       // the AUTH event sent for this connection's challenge
    this.signedIn = false;
    this.afterAuth = [];    // messages to send again once signed in
    this.ws = null;
    this.connected = false;
    this.degraded = false;
    this.lastEvent = 0;
    this.lastErr = '';
    this.subs = new Map(); // id -> function returning the filter
    this.queue = [];
    this.pendingOk = new Map(); // event id -> {resolve, timer}
    this.backoffMs = 250;
    this.closed = false;
  }

  start() {
    if (this.closed) return;
    const ws = new WebSocket(this.url, { handshakeTimeout: 10000, maxPayload: 4 << 20 });
    this.ws = ws;
    ws.on('open', () => {
      this.connected = true;
      this.authId = '';
      this.signedIn = false;
      this.afterAuth = [];
      this.lastErr = '';
      this.backoffMs = 250;
      this.log('debug', 'relay connected', { relay: this.url });
      for (const [id, filter] of this.subs) this.sendRaw(['REQ', id, filter()]);
      const queued = this.queue;
      this.queue = [];
      for (const m of queued) this.sendRaw(m);
      this.emit('open');
    });
    ws.on('message', (data) => this.onMessage(data));
    ws.on('error', (err) => {
      this.lastErr = err.message;
      this.log('debug', 'relay error', { relay: this.url, err: err.message });
    });
    ws.on('close', () => {
      this.connected = false;
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.closed) return;
      const wait = this.backoffMs;
      this.backoffMs = Math.min(this.backoffMs * 2, 5000);
      setTimeout(() => this.start(), wait).unref();
    });
  }

  onMessage(data) {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (!Array.isArray(msg)) return;
    switch (msg[0]) {
      case 'EVENT':
        if (msg[2] && typeof msg[2] === 'object') {
          this.lastEvent = Math.floor(Date.now() / 1000);
          this.emit('event', msg[1], msg[2]);
        }
        break;
      case 'EOSE':
        this.emit('eose', msg[1]);
        break;
      case 'AUTH':
        if (this.authKey && typeof msg[1] === 'string') {
          const auth = finalizeEvent({ kind: 22242, created_at: Math.floor(Date.now() / 1000), content: '',
            tags: [['relay', this.url], ['challenge', msg[1]]] }, this.authKey);
          this.authId = auth.id;
          this.signedIn = false;
          this.sendRaw(['AUTH', auth]);
        }
        break;
      case 'OK': {
        if (msg[1] === this.authId && this.authId) {
          this.signedIn = msg[2] === true;
          if (!this.signedIn) this.lastErr = String(msg[3] ?? 'sign-in refused');
          const again = this.afterAuth;
          this.afterAuth = [];
          if (this.signedIn) for (const m of again) this.sendRaw(m);
          break;
        }
        const p = this.pendingOk.get(msg[1]);
        if (p && msg[2] !== true && AUTH_REQUIRED.test(String(msg[3] ?? '')) && this.authKey && !p.retried && p.event) {
          p.retried = true;
          if (this.signedIn) this.sendRaw(['EVENT', p.event]);
          else this.afterAuth.push(['EVENT', p.event]);
          break;
        }
        if (p) {
          this.pendingOk.delete(msg[1]);
          clearTimeout(p.timer);
          this.degraded = msg[2] !== true;
          if (msg[2] !== true) this.lastErr = String(msg[3] ?? 'rejected');
          p.resolve({ ok: msg[2] === true, message: String(msg[3] ?? '') });
        }
        break;
      }
      case 'CLOSED':
        if (AUTH_REQUIRED.test(String(msg[2] ?? '')) && this.authKey && this.subs.has(msg[1])) {
          const req = ['REQ', msg[1], this.subs.get(msg[1])()];
          if (this.signedIn) this.sendRaw(req);
          else this.afterAuth.push(req);
          break;
        }
      // falls through
      case 'NOTICE':
        this.log('warn', `relay ${msg[0].toLowerCase()}`, { relay: this.url, msg: String(msg[msg.length - 1]) });
        break;
      default:
        break;
    }
  }

  sendRaw(msg) {
    if (this.connected && this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(JSON.stringify(msg));
      return;
    }
    if (this.queue.length < MAX_QUEUE) this.queue.push(msg);
  }

  subscribe(id, filterFn) {
    this.subs.set(id, filterFn);
    if (this.connected) this.sendRaw(['REQ', id, filterFn()]);
  }

  publish(event) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pendingOk.delete(event.id);
        resolve({ ok: false, message: 'no OK from relay' });
      }, OK_TIMEOUT_MS);
      timer.unref();
      this.pendingOk.set(event.id, { resolve, timer, event });
      this.sendRaw(['EVENT', event]);
    });
  }

  health() {
    const h = { url: this.url, connected: this.connected, degraded: this.degraded };
    if (this.lastEvent) h.last_event = this.lastEvent;
    if (this.lastErr) h.error = this.lastErr;
    return h;
  }

  close() {
    this.closed = true;
    for (const p of this.pendingOk.values()) {
      clearTimeout(p.timer);
      p.resolve({ ok: false, message: 'closed' });
    }
    this.pendingOk.clear();
    if (this.ws) this.ws.terminate();
  }
}

export class Transport extends EventEmitter {
  // authKey: the secret key that answers relays' sign-in challenges.
  constructor(urls, log, authKey) {
    super();
    this.log = log;
    this.links = urls.map((u) => new RelayLink(u, log, authKey));
    this.seen = new BoundedSet(50000);
    for (const link of this.links) {
      link.on('event', (subId, ev) => {
        if (typeof ev.id !== 'string' || !this.seen.add(ev.id)) return;
        this.emit('event', ev);
      });
    }
  }

  start() {
    for (const link of this.links) link.start();
  }

  // Resolves once at least one relay has delivered the stored backlog for
  // the subscription, so anything published afterwards reaches us live.
  subscribe(id, filterFn) {
    return new Promise((resolve) => {
      let done = false;
      for (const link of this.links) {
        link.on('eose', (subId) => {
          if (subId === id && !done) {
            done = true;
            resolve();
          }
        });
        link.subscribe(id, filterFn);
      }
    });
  }

  // Fire-and-forget towards every relay; the result says how many accepted.
  async publish(event) {
    const results = await Promise.all(this.links.map((l) => l.publish(event)));
    const accepted = results.filter((r) => r.ok).length;
    if (accepted === 0) {
      this.log('warn', 'publish rejected by every relay', { event: event.id, msg: results.map((r) => r.message).join('; ') });
    }
    return accepted;
  }

  health() { return this.links.map((l) => l.health()); }

  close() {
    for (const l of this.links) l.close();
  }
}
