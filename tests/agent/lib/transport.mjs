// Relay connections over ws: one link per relay, reconnecting with back-off,
// one subscription re-sent on every reconnect, publication to every relay,
// and de-duplication of events that arrive through more than one relay.
import WebSocket from 'ws';
import { EventEmitter } from 'node:events';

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

class RelayLink extends EventEmitter {
  constructor(url, log) {
    super();
    this.url = url;
    this.log = log;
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
      case 'OK': {
        const p = this.pendingOk.get(msg[1]);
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
      this.pendingOk.set(event.id, { resolve, timer });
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
  constructor(urls, log) {
    super();
    this.log = log;
    this.links = urls.map((u) => new RelayLink(u, log));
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
