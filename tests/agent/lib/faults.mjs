// Misbehaviour on demand, for testing the client against a bad network or a
// difficult agent. Every random choice comes from one seeded generator so a
// failing run can be repeated with the same --seed.

// mulberry32: small, fast and good enough to pick which envelopes suffer.
export function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const defaultFaults = () => ({
  seed: 1,
  drop: 0,
  duplicate: 0,
  reorder: 0,
  delay: 0,
  delayMs: 1000,
  only: [], // envelope types the network faults apply to; empty = all
  silent: false,
  errorCode: '',
  errorTypes: [], // request types answered with errorCode; empty = all requests
  withhold: [], // stream seqs held back
  withholdMs: 16000, // how long after exec.result they stay held back
});

export class Faults {
  constructor(cfg, log) {
    this.cfg = { ...defaultFaults(), ...cfg };
    this.rand = prng(this.cfg.seed);
    this.log = log;
    this.held = null; // the envelope waiting to be overtaken
    this.heldTimer = null;
  }

  applies(type) {
    return this.cfg.only.length === 0 || this.cfg.only.includes(type);
  }

  roll(p) {
    return p > 0 && this.rand() < p;
  }

  // Code to answer a request of this type with instead of serving it.
  errorFor(type) {
    if (!this.cfg.errorCode) return '';
    if (this.cfg.errorTypes.length > 0 && !this.cfg.errorTypes.includes(type)) return '';
    return this.cfg.errorCode;
  }

  withheld(seq) {
    return this.cfg.withhold.includes(seq);
  }

  // Passes one outgoing envelope through the network faults; `send` does
  // the real sealing and publication.
  send(env, send) {
    if (!this.applies(env.type)) return this.forward(env, send);
    if (this.roll(this.cfg.drop)) {
      this.log('debug', 'fault: dropped', { type: env.type, id: env.id, seq: env.seq });
      return;
    }
    if (this.roll(this.cfg.delay)) {
      this.log('debug', 'fault: delayed', { type: env.type, id: env.id, seq: env.seq });
      setTimeout(() => send(env), this.cfg.delayMs);
      return;
    }
    if (this.roll(this.cfg.reorder) && !this.held) {
      this.log('debug', 'fault: held back to be overtaken', { type: env.type, id: env.id, seq: env.seq });
      this.held = { env, send };
      // Nothing may follow for a while; then it goes out late but alone.
      this.heldTimer = setTimeout(() => this.release(), 1000);
      return;
    }
    const dup = this.roll(this.cfg.duplicate);
    this.forward(env, send);
    if (dup) {
      this.log('debug', 'fault: duplicated', { type: env.type, id: env.id, seq: env.seq });
      send(env);
    }
  }

  forward(env, send) {
    send(env);
    this.release();
  }

  release() {
    if (!this.held) return;
    clearTimeout(this.heldTimer);
    const { env, send } = this.held;
    this.held = null;
    send(env);
  }
}
