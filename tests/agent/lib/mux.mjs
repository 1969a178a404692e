// The tunnel's stream multiplexer: many flow-controlled byte streams over one
// message channel, one frame per message. Written for the simulator's side
// (the answering end, even stream ids) and reused by the tests as the
// offering end (odd ids). Streams are Node Duplex streams so that they pipe
// straight into sockets and child processes with back-pressure intact: credit
// goes back to the other end only as the local consumer actually reads.
import { Duplex } from 'node:stream';

export const FRAME_OPEN = 1;
export const FRAME_DATA = 2;
export const FRAME_CLOSE = 3;
export const FRAME_WINDOW = 4;
export const FRAME_PING = 5;
export const FRAME_PONG = 6;
export const FLAG_FIN = 1;

export const KIND_FORWARD = 1;
export const KIND_SHELL = 2;
export const KIND_PROXY_TCP = 3;
export const KIND_PROXY_UDP = 4;

export const HEADER_LEN = 12;
export const MAX_FRAME_PAYLOAD = 16384;
export const INITIAL_WINDOW = 262144;
export const WINDOW_UPDATE_THRESHOLD = 131072;
export const DRAIN_HIGH_WATER = 1048576;
export const DRAIN_LOW_WATER = 262144;
const DRAIN_POLL_MS = 5;

export const ERR_MUX_CLOSED = 'rtc: mux closed';
export const ERR_STREAM_CLOSED = 'rtc: stream closed';

export class FrameError extends Error {}

export function encodeFrame(type, flags, id, payload = EMPTY) {
  const buf = Buffer.allocUnsafe(HEADER_LEN + payload.length);
  buf[0] = type;
  buf[1] = flags;
  buf[2] = 0;
  buf[3] = 0;
  buf.writeUInt32BE(id >>> 0, 4);
  buf.writeUInt32BE(payload.length, 8);
  if (payload.length) buf.set(payload, HEADER_LEN);
  return buf;
}

// One message is one frame; bytes past the declared length are ignored. The
// payload is a view of the message.
export function parseFrame(msg) {
  if (msg.length < HEADER_LEN) throw new FrameError('rtc: unexpected EOF (short frame header)');
  const length = msg.readUInt32BE(8);
  if (length > MAX_FRAME_PAYLOAD) throw new FrameError(`rtc: frame length ${length} exceeds max ${MAX_FRAME_PAYLOAD}`);
  if (msg.length < HEADER_LEN + length) throw new FrameError('rtc: unexpected EOF (frame shorter than its length)');
  return {
    type: msg[0],
    flags: msg[1],
    id: msg.readUInt32BE(4),
    payload: msg.subarray(HEADER_LEN, HEADER_LEN + length),
  };
}

const EMPTY = Buffer.alloc(0);
const ZERO = Buffer.from([0]);

function u32(n) {
  const b = Buffer.allocUnsafe(4);
  b.writeUInt32BE(n >>> 0, 0);
  return b;
}

export class Stream extends Duplex {
  constructor(mux, id, kind, payload) {
    // The readable side holds little: most unread data waits in rbuf, where
    // it is not yet counted as consumed, so credit tracks the real reader.
    super({ allowHalfOpen: true, readableHighWaterMark: 65536, writableHighWaterMark: 65536 });
    this.mux = mux;
    this.id = id;
    this.kind = kind;
    this.payload = payload;
    this.rbuf = [];
    this.remoteEnded = false; // remote FIN or reset seen: EOF once rbuf drains
    this.eofPushed = false;
    this.wantRead = false;
    this.flushing = false;
    this.consumed = 0;
    this.sendCredit = INITIAL_WINDOW;
    this.creditWaiters = [];
    this.wClosed = false;
    this.shut = false;
    this.forgotten = false; // the multiplexer no longer knows this id
    this.stallCredit = false; // fault switch: never return credit
  }

  // --- receive side ---
  deliver(data) {
    if (data.length === 0 || this.remoteEnded || this.shut) return;
    this.rbuf.push(data);
    this.flush();
  }

  _read() {
    this.wantRead = true;
    this.flush();
  }

  flush() {
    if (this.flushing) return;
    this.flushing = true;
    try {
      while (this.wantRead && this.rbuf.length > 0) {
        const chunk = this.rbuf.shift();
        this.consume(chunk.length);
        this.wantRead = this.push(chunk);
      }
      if (this.rbuf.length === 0 && this.remoteEnded && !this.eofPushed && !this.destroyed) {
        this.eofPushed = true;
        this.push(null);
      }
    } finally {
      this.flushing = false;
    }
  }

  consume(n) {
    this.consumed += n;
    if (this.consumed < WINDOW_UPDATE_THRESHOLD || this.stallCredit || this.shut) return;
    const grant = this.consumed;
    this.consumed = 0;
    this.mux.trySend(FRAME_WINDOW, 0, this.id, u32(grant));
  }

  remoteFIN() {
    this.remoteEnded = true;
    this.flush();
  }

  remoteReset() {
    this.remoteEnded = true;
    this.wClosed = true;
    this.shut = true;
    this.forgotten = true;
    this.wakeWriters();
    this.flush();
    // Nothing more can happen on a reset stream once its reader has the
    // buffered bytes: close it, so whatever is piped to it lets go too.
    if (this.readableEnded) this.destroy();
    else this.once('end', () => this.destroy());
  }

  // --- send side ---
  addCredit(n) {
    this.sendCredit += n;
    this.wakeWriters();
  }

  wakeWriters() {
    const ws = this.creditWaiters;
    this.creditWaiters = [];
    for (const w of ws) w();
  }

  async writeAll(chunk) {
    let off = 0;
    while (off < chunk.length) {
      while (this.sendCredit === 0 && !this.wClosed && !this.shut) {
        await new Promise((resolve) => this.creditWaiters.push(resolve));
      }
      if (this.wClosed || this.shut) throw new Error(ERR_STREAM_CLOSED);
      const n = Math.min(this.sendCredit, chunk.length - off, MAX_FRAME_PAYLOAD);
      this.sendCredit -= n;
      try {
        await this.mux.sendData(this.id, chunk.subarray(off, off + n));
      } catch (err) {
        this.sendCredit += n;
        throw err;
      }
      off += n;
    }
  }

  _write(chunk, _enc, cb) {
    this.writeAll(chunk).then(() => cb(), cb);
  }

  _final(cb) {
    this.closeWrite();
    cb();
  }

  // Half close: no more bytes from this end; reading goes on.
  closeWrite() {
    if (this.wClosed || this.shut) return;
    this.wClosed = true;
    this.wakeWriters();
    this.mux.trySend(FRAME_CLOSE, FLAG_FIN, this.id, ZERO);
  }

  // Full close (a reset towards the other end). destroy() lands here.
  _destroy(err, cb) {
    const wasShut = this.shut;
    this.shut = true;
    this.wClosed = true;
    this.rbuf = [];
    this.wakeWriters();
    if (!wasShut && !this.forgotten) this.mux.trySend(FRAME_CLOSE, 0, this.id, ZERO);
    this.forgotten = true;
    this.mux.forget(this);
    cb(err);
  }
}

// conn: { send(buf), bufferedAmount() -> number, close() }. Messages from the
// channel go to receive(); the channel's end goes to shutdown().
export class StreamMux {
  constructor(conn, { answering = false, onStream = null, log = () => {}, onData = null } = {}) {
    this.conn = conn;
    this.onStream = onStream;
    this.log = log;
    this.onData = onData; // (n) for every data payload sent or received
    this.streams = new Map();
    this.nextID = answering ? 2 : 1;
    this.closed = false;
    this.drainWaiters = [];
    this.drainTimer = null;
    this.doneListeners = [];
    this.pingSeq = 0n;
    this.pongWaiters = new Map(); // ping payload -> { resolve, reject }
    this.done = new Promise((resolve) => this.doneListeners.push(resolve));
  }

  openStream(kind, payload = EMPTY) {
    if (this.closed) throw new Error(ERR_MUX_CLOSED);
    if (payload.length + 1 > MAX_FRAME_PAYLOAD) throw new Error('rtc: open payload too long');
    const id = this.nextID;
    this.nextID = (this.nextID + 2) >>> 0;
    const st = new Stream(this, id, kind, Buffer.from(payload));
    this.streams.set(id, st);
    try {
      this.writeFrame(FRAME_OPEN, 0, id, Buffer.concat([Buffer.from([kind]), payload]));
    } catch (err) {
      this.streams.delete(id);
      throw err;
    }
    return st;
  }

  writeFrame(type, flags, id, payload) {
    try {
      this.conn.send(encodeFrame(type, flags, id, payload));
    } catch (err) {
      // The channel's own errors are not always Error objects.
      throw new Error(`rtc: write frame: ${err?.message ?? String(err)}`);
    }
  }

  // Control frames whose failure changes nothing locally.
  trySend(type, flags, id, payload) {
    if (this.closed) return;
    try {
      this.writeFrame(type, flags, id, payload);
    } catch (err) {
      this.log('debug', 'mux control frame not sent', { err: err.message });
    }
  }

  async sendData(id, chunk) {
    await this.waitDrain();
    if (this.closed) throw new Error(ERR_MUX_CLOSED);
    this.writeFrame(FRAME_DATA, 0, id, chunk);
    this.onData?.(chunk.length);
  }

  // Keeps about a megabyte queued in the channel at most; a shutdown wakes
  // the waiters, who then fail instead of waiting for a channel that is gone.
  async waitDrain() {
    while (!this.closed && this.conn.bufferedAmount() > DRAIN_HIGH_WATER) {
      await new Promise((resolve) => {
        this.drainWaiters.push(resolve);
        if (!this.drainTimer) this.drainTimer = setInterval(() => this.pollDrain(), DRAIN_POLL_MS);
      });
    }
    if (this.closed) throw new Error(ERR_MUX_CLOSED);
  }

  pollDrain() {
    if (!this.closed && this.conn.bufferedAmount() > DRAIN_LOW_WATER) return;
    clearInterval(this.drainTimer);
    this.drainTimer = null;
    const ws = this.drainWaiters;
    this.drainWaiters = [];
    for (const w of ws) w();
  }

  receive(msg) {
    if (this.closed) return;
    let f;
    try {
      f = parseFrame(msg);
    } catch (err) {
      this.log('warn', 'malformed mux frame', { err: err.message });
      this.shutdown();
      return;
    }
    this.dispatch(f);
  }

  dispatch({ type, flags, id, payload }) {
    switch (type) {
      case FRAME_OPEN: {
        if (payload.length === 0 || this.closed || this.streams.has(id)) return;
        const st = new Stream(this, id, payload[0], Buffer.from(payload.subarray(1)));
        this.streams.set(id, st);
        if (this.onStream) {
          setImmediate(() => {
            try {
              this.onStream(st.kind, st.payload, st);
            } catch (err) {
              this.log('error', 'stream handler failed', { err: err.stack || err.message });
              st.destroy();
            }
          });
        }
        return;
      }
      case FRAME_DATA: {
        const st = this.streams.get(id);
        if (!st || payload.length === 0) return;
        this.onData?.(payload.length);
        st.deliver(payload);
        return;
      }
      case FRAME_CLOSE: {
        const st = this.streams.get(id);
        if (!st) return;
        if (flags & FLAG_FIN) {
          st.remoteFIN();
        } else {
          this.streams.delete(id);
          st.remoteReset();
        }
        return;
      }
      case FRAME_WINDOW: {
        const st = this.streams.get(id);
        if (!st || payload.length < 4) return;
        st.addCredit(payload.readUInt32BE(0));
        return;
      }
      case FRAME_PING:
        this.trySend(FRAME_PONG, 0, id, payload);
        return;
      case FRAME_PONG: {
        const w = payload.length === 8 ? this.pongWaiters.get(payload.readBigUInt64BE(0)) : undefined;
        w?.resolve();
        return;
      }
      default:
    }
  }

  // Resolves when the other end answers; fails when the multiplexer ends first.
  ping() {
    if (this.closed) return Promise.reject(new Error(ERR_MUX_CLOSED));
    const seq = ++this.pingSeq;
    const payload = Buffer.alloc(8);
    payload.writeBigUInt64BE(seq, 0);
    return new Promise((resolve, reject) => {
      const settle = (fn) => (v) => { this.pongWaiters.delete(seq); fn(v); };
      this.pongWaiters.set(seq, { resolve: settle(resolve), reject: settle(reject) });
      try {
        this.writeFrame(FRAME_PING, 0, 0, payload);
      } catch (err) {
        this.pongWaiters.get(seq).reject(err);
      }
    });
  }

  forget(st) {
    if (this.streams.get(st.id) === st) this.streams.delete(st.id);
  }

  // The read side is over (channel gone or a malformed frame): every stream
  // ends as if reset, and no stream is opened or accepted any more.
  shutdown() {
    if (this.closed) return;
    this.closed = true;
    const snapshot = [...this.streams.values()];
    this.streams = new Map();
    for (const st of snapshot) st.remoteReset();
    for (const w of [...this.pongWaiters.values()]) w.reject(new Error(ERR_MUX_CLOSED));
    this.pollDrain();
    for (const d of this.doneListeners) d();
  }

  close() {
    if (this.closed) return;
    this.shutdown();
    try {
      this.conn.close();
    } catch { /* already gone */ }
  }
}
