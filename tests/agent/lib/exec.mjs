// exec.run: runs the command for real and streams its output as numbered
// `stream` envelopes (seq from 0), then one `exec.result` whose seq is the
// number of chunks. Relays may lose any of them, so every chunk is kept
// until the client acknowledges it and is sent again when the client's acks
// show a gap, when the result goes unacknowledged, or when the client
// re-sends the request.
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { ProtoError, makeEnvelope, nowSeconds, requestBody, schemaError } from './envelope.mjs';

const SHELLS = new Set(['powershell', 'pwsh', 'cmd', 'bash', 'sh', 'raw']);
const FLUSH_MS = 25; // gathers small writes into one chunk
const RESEND_GAP_MS = 700; // at most one repair burst per position this often
const RESULT_CHECK_MS = 2000; // result unacknowledged this long: send missing chunks again
const RESULT_CHECKS = 5;
const WINDOW_STALL_MS = 5000; // a paused command resumes even if acks never come
const KEEP_RUNS = 256;
const MAX_RUNNING = 16;
const KILL_GRACE_MS = 2000;

function haveBash() {
  try {
    return spawnSync('bash', ['-c', 'true'], { stdio: 'ignore' }).status === 0;
  } catch {
    return false;
  }
}

export class ExecManager {
  constructor({ dispatcher, sandbox, faults, log, chunkBytes = 16384, window = 256 }) {
    this.d = dispatcher;
    this.sandbox = sandbox;
    this.faults = faults;
    this.log = log;
    this.chunkBytes = chunkBytes;
    this.window = window;
    this.runs = new Map(); // run id -> Run
    this.shells = new Set(['sh', 'raw']);
    if (haveBash()) this.shells.add('bash');
  }

  register() {
    for (const s of this.shells) this.d.addCapability(`exec.${s}`);
    this.d.route('exec.run', (inb) => this.start(inb));
    this.d.route('ack', (inb) => this.onAck(inb));
    this.d.route('exec.cancel', (inb) => this.onCancel(inb));
  }

  runningCount() {
    let n = 0;
    for (const r of this.runs.values()) if (!r.exited) n++;
    return n;
  }

  fail(author, env, err) {
    this.d.send(author, makeEnvelope('error', err.toBody(), { rid: env.id }));
  }

  // Returns a claim so that a repeated exec.run with the same id comes back
  // to this run instead of starting the command again.
  start({ env, author }) {
    let req;
    try {
      req = parseRequest(requestBody(env), this.shells);
    } catch (err) {
      const pe = err instanceof ProtoError ? err : new ProtoError('E_BAD_REQUEST', err.message);
      this.fail(author, env, pe);
      return { resend: () => this.fail(author, env, pe) };
    }
    if (this.runningCount() >= MAX_RUNNING) {
      const pe = new ProtoError('E_BUSY', 'too many commands running', { retryable: true });
      this.fail(author, env, pe);
      return null; // a later re-send may find room
    }
    const run = new Run(this, env.id, author, req);
    this.runs.set(env.id, run);
    for (const [id, r] of this.runs) {
      if (this.runs.size <= KEEP_RUNS) break;
      if (r.exited) this.runs.delete(id);
    }
    run.begin();
    return { resend: () => run.resendAll('request repeated') };
  }

  runFor(author, body, type) {
    if (typeof body.rid !== 'string' || body.rid === '') throw schemaError(type, 'missing rid');
    const run = this.runs.get(body.rid);
    return run && run.author === author ? run : null;
  }

  onAck({ env, author }) {
    let body;
    try {
      body = requestBody(env);
    } catch {
      return;
    }
    const run = this.safeRun(author, body, 'ack');
    if (!run || !Number.isInteger(body.seq)) return;
    run.ack(body.seq);
  }

  onCancel({ env, author }) {
    let body;
    try {
      body = requestBody(env);
    } catch {
      return;
    }
    const run = this.safeRun(author, body, 'exec.cancel');
    if (run) run.cancel();
  }

  safeRun(author, body, type) {
    try {
      return this.runFor(author, body, type);
    } catch (err) {
      this.log('debug', 'control envelope ignored', { type, err: err.message });
      return null;
    }
  }
}

function parseRequest(body, available) {
  // An empty shell asks for the machine's default one.
  const shell = body.shell === '' || body.shell == null ? 'sh' : body.shell;
  if (typeof shell !== 'string' || !SHELLS.has(shell)) {
    throw new ProtoError('E_BAD_REQUEST', `unknown shell ${JSON.stringify(shell ?? '')}`);
  }
  if (!available.has(shell)) {
    throw new ProtoError('E_BAD_REQUEST', `shell ${JSON.stringify(shell)} is not available on this machine`);
  }
  const command = body.command ?? '';
  const argv = body.argv ?? [];
  const env = body.env ?? {};
  if (typeof command !== 'string') throw schemaError('exec.run', 'command must be text');
  if (!Array.isArray(argv) || argv.some((a) => typeof a !== 'string')) throw schemaError('exec.run', 'argv must be a list of text');
  if (typeof env !== 'object' || Array.isArray(env) || Object.values(env).some((v) => typeof v !== 'string')) {
    throw schemaError('exec.run', 'env must map text to text');
  }
  for (const k of ['timeout_ms', 'max_output_bytes']) {
    if (body[k] !== undefined && (!Number.isInteger(body[k]) || body[k] < 0)) throw schemaError('exec.run', `${k} must be a non-negative integer`);
  }
  if (body.cwd !== undefined && typeof body.cwd !== 'string') throw schemaError('exec.run', 'cwd must be text');
  if (body.stdin !== undefined && body.stdin !== null && typeof body.stdin !== 'string') throw schemaError('exec.run', 'stdin must be base64 text');
  if (shell === 'raw' ? argv.length === 0 : command === '') {
    throw new ProtoError('E_BAD_REQUEST', shell === 'raw' ? 'raw execution needs argv' : 'missing command');
  }
  if (body.elevate === true && !(typeof process.getuid === 'function' && process.getuid() === 0)) {
    throw new ProtoError('E_DENIED', 'elevation is not available to this agent');
  }
  return {
    shell, command, argv, env,
    cwd: body.cwd ?? '',
    timeoutMs: body.timeout_ms ?? 0,
    maxOutput: body.max_output_bytes ?? 0,
    stdin: body.stdin ? Buffer.from(body.stdin, 'base64') : null,
  };
}

class Run {
  constructor(mgr, id, author, req) {
    this.m = mgr;
    this.id = id;
    this.author = author;
    this.req = req;
    this.chunks = []; // seq -> stream envelope
    this.acked = -1; // highest seq the client has without gaps
    this.lastAckSeen = -2;
    this.lastRepair = { from: -1, at: 0 };
    this.pending = { stdout: [], stderr: [] };
    this.pendingLen = { stdout: 0, stderr: 0 };
    this.lastFd = '';
    this.flushTimer = null;
    this.bytes = { stdout: 0, stderr: 0 };
    this.truncated = false;
    this.timedOut = false;
    this.cancelled = false;
    this.exited = false;
    this.result = null;
    this.resultAt = 0;
    this.timers = [];
    this.paused = false;
  }

  get log() { return this.m.log; }

  send(env) { this.m.d.send(this.author, env); }

  begin() {
    const { shell, command, argv, env, cwd } = this.req;
    let file;
    let args;
    if (shell === 'raw') {
      [file, ...args] = argv;
    } else {
      file = shell === 'bash' ? 'bash' : '/bin/sh';
      args = ['-c', command, shell, ...argv];
    }
    this.started = Date.now();
    this.log('info', 'exec start', { id: this.id, shell, command: command || argv.join(' ') });
    // Own process group, so cancel and timeout reach the whole pipeline.
    const child = spawn(file, args, {
      cwd: cwd ? path.resolve(this.m.sandbox.root, cwd) : this.m.sandbox.root,
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true,
    });
    this.child = child;
    child.on('error', (err) => {
      if (this.exited) return;
      this.exited = true;
      this.clearTimers();
      this.log('warn', 'exec failed to start', { id: this.id, err: err.message });
      const pe = new ProtoError('E_EXEC', `cannot start ${JSON.stringify(file)}: ${err.code || err.message}`);
      this.errorEnv = makeEnvelope('error', pe.toBody(), { rid: this.id });
      this.send(this.errorEnv);
    });
    child.stdin.on('error', () => {}); // a command that ignores its input closes the pipe early
    if (this.req.stdin) child.stdin.end(this.req.stdin);
    else child.stdin.end();
    child.stdout.on('data', (b) => this.output('stdout', b));
    child.stderr.on('data', (b) => this.output('stderr', b));
    child.on('close', (code, signal) => this.finish(code, signal));
    if (this.req.timeoutMs > 0) {
      this.timers.push(setTimeout(() => {
        this.timedOut = true;
        this.kill('SIGKILL');
      }, this.req.timeoutMs));
    }
  }

  kill(sig) {
    if (!this.child || this.exited || this.child.exitCode !== null) return;
    try {
      process.kill(-this.child.pid, sig);
    } catch {
      try { this.child.kill(sig); } catch { /* already gone */ }
    }
  }

  output(fd, buf) {
    if (this.req.maxOutput > 0) {
      const room = this.req.maxOutput - this.bytes.stdout - this.bytes.stderr;
      if (room <= 0) {
        this.truncated = true;
        return;
      }
      if (buf.length > room) {
        buf = buf.subarray(0, room);
        this.truncated = true;
      }
    }
    this.bytes[fd] += buf.length;
    // Keep the interleaving of the two streams: switching streams flushes
    // what the other one had gathered.
    if (this.lastFd && this.lastFd !== fd) this.flush(this.lastFd, true);
    this.lastFd = fd;
    this.pending[fd].push(buf);
    this.pendingLen[fd] += buf.length;
    this.flush(fd, false);
    if (this.pendingLen[fd] > 0 && !this.flushTimer) {
      this.flushTimer = setTimeout(() => {
        this.flushTimer = null;
        this.flush('stdout', true);
        this.flush('stderr', true);
      }, FLUSH_MS);
    }
  }

  // Emits full chunks; with `all`, also the remainder.
  flush(fd, all) {
    const size = this.m.chunkBytes;
    if (this.pendingLen[fd] === 0 || (!all && this.pendingLen[fd] < size)) return;
    let data = Buffer.concat(this.pending[fd]);
    while (data.length >= size || (all && data.length > 0)) {
      this.emitChunk(fd, data.subarray(0, size));
      data = data.subarray(Math.min(size, data.length));
    }
    this.pending[fd] = data.length ? [data] : [];
    this.pendingLen[fd] = data.length;
  }

  emitChunk(fd, data) {
    const seq = this.chunks.length;
    const env = makeEnvelope('stream', { fd, data: Buffer.from(data).toString('base64') }, { rid: this.id, seq });
    this.chunks.push(env);
    if (!this.m.faults.withheld(seq)) this.send(env);
    else this.log('debug', 'fault: chunk withheld', { id: this.id, seq });
    this.throttle();
  }

  // Too far ahead of the client's acks: stop reading the command's output
  // until it catches up (or a while passes, in case acks are lost).
  throttle() {
    if (this.paused || this.exited || this.chunks.length - 1 - this.acked <= this.m.window) return;
    this.paused = true;
    this.child.stdout.pause();
    this.child.stderr.pause();
    this.pauseTimer = setTimeout(() => this.unpause(), WINDOW_STALL_MS);
  }

  unpause() {
    if (!this.paused) return;
    this.paused = false;
    clearTimeout(this.pauseTimer);
    this.child.stdout.resume();
    this.child.stderr.resume();
  }

  finish(code, signal) {
    if (this.exited) return;
    this.exited = true;
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    this.flush(this.lastFd === 'stderr' ? 'stdout' : 'stderr', true);
    this.flush(this.lastFd || 'stdout', true);
    this.clearTimers();
    clearTimeout(this.pauseTimer);
    const total = this.chunks.length;
    const body = {
      exit_code: code ?? -1,
      signal: signal ?? null,
      duration_ms: Date.now() - this.started,
      stdout_bytes: this.bytes.stdout,
      stderr_bytes: this.bytes.stderr,
      truncated: this.truncated,
      timed_out: this.timedOut,
    };
    this.result = makeEnvelope('exec.result', body, { rid: this.id, seq: total });
    this.resultAt = Date.now();
    this.log('info', 'exec done', { id: this.id, exit: body.exit_code, signal: body.signal ?? '', chunks: total });
    this.send(this.result);
    const held = [];
    for (let s = 0; s < total; s++) if (this.m.faults.withheld(s)) held.push(s);
    if (held.length > 0 && this.m.faults.cfg.withholdMs >= 0) {
      this.timers.push(setTimeout(() => {
        this.log('debug', 'fault: releasing withheld chunks', { id: this.id, seqs: held.join(',') });
        for (const s of held) if (s > this.acked) this.resendChunk(s, true);
      }, this.m.faults.cfg.withholdMs));
    }
    // The client acknowledges the last chunk once it has everything; until
    // then (it may not be able to say which chunk is missing, e.g. the first
    // one) send the unacknowledged chunks again now and then.
    let checks = 0;
    const check = () => {
      if (this.acked >= total - 1 || checks++ >= RESULT_CHECKS) return;
      this.repair(this.acked + 1, total, 'result not acknowledged');
      this.timers.push(setTimeout(check, RESULT_CHECK_MS));
    };
    if (total > 0) this.timers.push(setTimeout(check, RESULT_CHECK_MS));
  }

  clearTimers() {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  ack(seq) {
    const repeated = seq === this.lastAckSeen;
    this.lastAckSeen = seq;
    if (seq > this.acked) this.acked = Math.min(seq, this.chunks.length - 1);
    if (this.paused && this.chunks.length - 1 - this.acked <= this.m.window / 2) this.unpause();
    const sent = this.chunks.length;
    if (seq >= sent - 1) return;
    // After the result every short ack names a gap; before it, only an ack
    // repeated while more chunks are out does (acks lag by design).
    if (this.result || repeated) this.repair(seq + 1, sent, 'ack shows a gap');
  }

  repair(from, to, why) {
    const now = Date.now();
    if (this.lastRepair.from === from && now - this.lastRepair.at < RESEND_GAP_MS) return;
    this.lastRepair = { from, at: now };
    this.log('debug', 'resending chunks', { id: this.id, from, to: to - 1, why });
    for (let s = from; s < to; s++) this.resendChunk(s);
  }

  resendChunk(seq, release = false) {
    const env = this.chunks[seq];
    if (!env) return;
    if (!release && this.m.faults.withheld(seq) && !this.released()) return;
    this.send({ ...env, ts: nowSeconds() });
  }

  released() {
    const ms = this.m.faults.cfg.withholdMs;
    return this.result !== null && ms >= 0 && Date.now() - this.resultAt >= ms;
  }

  // The client asked again with the same id: it heard nothing for a while.
  resendAll(why) {
    if (this.errorEnv) {
      this.send({ ...this.errorEnv, ts: nowSeconds() });
      return;
    }
    this.log('debug', 'resending run state', { id: this.id, why });
    for (let s = this.acked + 1; s < this.chunks.length; s++) this.resendChunk(s);
    if (this.result) this.send({ ...this.result, ts: nowSeconds() });
  }

  cancel() {
    if (this.exited || this.cancelled) return;
    this.cancelled = true;
    this.log('info', 'exec cancel', { id: this.id });
    this.kill('SIGTERM');
    this.timers.push(setTimeout(() => this.kill('SIGKILL'), KILL_GRACE_MS));
  }
}
