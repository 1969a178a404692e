// Relay connections over ws: one link per relay, reconnecting with back-off,
// one subscription re-sent on every reconnect, publication to every relay,
// and de-duplication of events that arrive through more than one relay.
// With keys, a relay's NIP-42 challenge is answered with each of them (one
// AUTH per key, as NIP-42 allows since 2025: the agent reads wraps for its
// own key and, while pairing, for the rendezvous key), and a REQ or EVENT
// the relay refused with "auth-required:" is sent again once signed in.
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
  // authKeys: the secret keys to sign in with, shared with the transport so
  // that a key added later reaches every link.
  constructor(url, log, authKeys) {
    super();
    this.url = url;
    this.log = log;
    this.authKeys = authKeys;
    this.challenge = '';    // this connection's latest challenge
    this.authIds = new Set(); // AUTH events sent for it and not yet answered
    this.signedIn = false;  // at least one key was accepted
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
      this.challenge = '';
      this.authIds.clear();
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
        if (this.authKeys.length > 0 && typeof msg[1] === 'string') {
          // A new challenge replaces the old one and every sign-in made for it.
          this.challenge = msg[1];
          this.authIds.clear();
          this.signedIn = false;
          for (const sk of this.authKeys) this.signIn(sk);
        }
        break;
      case 'OK': {
        if (this.authIds.has(msg[1])) {
          this.authIds.delete(msg[1]);
          if (msg[2] === true) this.signedIn = true;
          else this.lastErr = String(msg[3] ?? 'sign-in refused');
          // What waited goes once every key has its answer, so that a REQ
          // for any of them finds the connection signed in as all.
          if (this.authIds.size > 0) break;
          const again = this.afterAuth;
          this.afterAuth = [];
          if (this.signedIn) for (const m of again) this.sendRaw(m);
          break;
        }
        const p = this.pendingOk.get(msg[1]);
        if (p && msg[2] !== true && AUTH_REQUIRED.test(String(msg[3] ?? '')) && this.authKeys.length > 0 && !p.retried && p.event) {
          p.retried = true;
          this.sendSignedIn(['EVENT', p.event]);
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
        if (AUTH_REQUIRED.test(String(msg[2] ?? '')) && this.authKeys.length > 0 && this.subs.has(msg[1])) {
          this.sendSignedIn(['REQ', msg[1], this.subs.get(msg[1])()]);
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

  // One AUTH for the connection's challenge, signed with `sk`.
  signIn(sk) {
    const auth = finalizeEvent({ kind: 22242, created_at: Math.floor(Date.now() / 1000), content: '',
      tags: [['relay', this.url], ['challenge', this.challenge]] }, sk);
    this.authIds.add(auth.id);
    this.sendRaw(['AUTH', auth]);
  }

  // A key added after the challenge signs in at once.
  addedKey(sk) {
    if (this.connected && this.challenge) this.signIn(sk);
  }

  // Sends now when signed in with every key, else once the last answer is in.
  sendSignedIn(msg) {
    if (this.signedIn && this.authIds.size === 0) this.sendRaw(msg);
    else this.afterAuth.push(msg);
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
    if (!this.connected) return;
    // While a sign-in is out (a key just added), the REQ waits for it.
    if (this.authIds.size > 0) this.afterAuth.push(['REQ', id, filterFn()]);
    else this.sendRaw(['REQ', id, filterFn()]);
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
  // authKey: the secret key that answers relays' sign-in challenges;
  // addAuthKey adds more.
  constructor(urls, log, authKey) {
    super();
    this.log = log;
    this.authKeys = authKey ? [authKey] : [];
    this.links = urls.map((u) => new RelayLink(u, log, this.authKeys));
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

  // Signs in with `sk` too, on every connection from now on and at once on
  // those already challenged.
  addAuthKey(sk) {
    this.authKeys.push(sk);
    for (const link of this.links) link.addedKey(sk);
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
