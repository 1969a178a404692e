// The agent's tunnel end: answers rtc.offer with a complete-SDP rtc.answer
// (or refuses it), runs the multiplexer in the answering role on the "pk0"
// data channel and serves the streams the client opens: forwards to the
// targets the offer declared, TCP and UDP proxying, and a shell.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import dns from 'node:dns';
import fs from 'node:fs';
import net from 'node:net';
import wrtc from '@roamhq/wrtc';
import { lowerKeys } from './envelope.mjs';
import {
  FRAME_DATA, FRAME_OPEN, KIND_FORWARD, KIND_PROXY_TCP, KIND_PROXY_UDP, KIND_SHELL, MAX_FRAME_PAYLOAD, StreamMux,
} from './mux.mjs';
import { UdpFramer, encodeUdpFrame } from './udpframe.mjs';

const { RTCPeerConnection } = wrtc;

const GATHER_TIMEOUT_MS = 3000;
const CONNECT_TIMEOUT_MS = 10000;
const DEFAULT_ICE_TTL = 60;
const LABEL = 'pk0';
// The hostile switches queue everything they send at once; together they stay
// well inside the data channel's 16 MiB send buffer.
const HOSTILE_BYTES_MAX = 6 * 1048576;
const FLOOD_OPEN_BYTES = 8192;

export const TUNNEL_USAGE = ` tunnels:
  --rtc-refuse REASON   refuse every rtc.offer with rtc.close carrying REASON
  --rtc-loopback-only   offer and use only 127.0.0.1 candidates (also when
                        TINDRELL_RTC_LOOPBACK_ONLY is non-empty)
  --rtc-kill-after N    close the peer connection once N stream bytes have
                        crossed it (both directions counted)
  --rtc-stall-credit ID never return credit on stream ID of a tunnel (0: every
                        stream; repeatable)
  --rtc-ignore-credit N hostile: answer every shell stream with N bytes sent at
                        once, whatever credit the client granted
  --rtc-flood-opens N   hostile: when the client opens its first stream of a
                        tunnel, open N streams towards it, each carrying 8 KiB
  --rtc-close-after-answer
                        hostile: close the peer connection right after sending
                        the answer
  --rtc-other-channel LABEL
                        hostile: close the client's "pk0" channel as it
                        arrives and open a channel named LABEL instead
  --rtc-turn URL,USER,PASS
                        a TURN server for the agent's peer connections
                        (repeatable)
  --rtc-relay-only      gather only relay candidates and ignore every other
                        candidate of the offer, so the tunnel must go through
                        TURN on both ends
  --rtc-map PORT=LOCAL  a forward or proxy target on this machine's loopback
                        at PORT is reached at 127.0.0.1:LOCAL instead
                        (repeatable), for services on fixed ports such as
                        SSH on 22 or the browser exit on 6001`;

export function tunnelDefaults() {
  return {
    refuse: '', loopbackOnly: !!process.env.TINDRELL_RTC_LOOPBACK_ONLY, killAfter: 0, stall: [], turn: [],
    relayOnly: false, ignoreCredit: 0, floodOpens: 0, portMap: new Map(), closeAfterAnswer: false, otherChannel: '',
  };
}

// Returns false when the argument is not a tunnel switch.
export function parseTunnelArg(t, a, val, die) {
  switch (a) {
    case '--rtc-refuse': t.refuse = val(); if (!t.refuse) die(`${a} needs a non-empty reason`); return true;
    case '--rtc-loopback-only': t.loopbackOnly = true; return true;
    case '--rtc-kill-after': {
      const n = Number(val());
      if (!Number.isInteger(n) || n < 1) die(`${a} needs an integer >= 1`);
      t.killAfter = n;
      return true;
    }
    case '--rtc-stall-credit': {
      const n = Number(val());
      if (!Number.isInteger(n) || n < 0 || n > 0xffffffff) die(`${a} needs a stream id (0: all)`);
      t.stall.push(n);
      return true;
    }
    case '--rtc-turn': {
      // The password may itself hold commas; the URL and user may not.
      const parts = val().split(',');
      if (parts.length < 3 || !/^turns?:/.test(parts[0]) || !parts[1]) die(`${a} needs URL,USER,PASS with a turn: URL`);
      t.turn.push({ urls: parts[0], username: parts[1], credential: parts.slice(2).join(',') });
      return true;
    }
    case '--rtc-relay-only': t.relayOnly = true; return true;
    case '--rtc-close-after-answer': t.closeAfterAnswer = true; return true;
    case '--rtc-other-channel': {
      t.otherChannel = val();
      if (!t.otherChannel || t.otherChannel === LABEL) die(`${a} needs a label other than "${LABEL}"`);
      return true;
    }
    case '--rtc-map': {
      const m = /^(\d{1,5})=(\d{1,5})$/.exec(val());
      const [from, to] = m ? [Number(m[1]), Number(m[2])] : [0, 0];
      if (!m || from < 1 || from > 65535 || to < 1 || to > 65535) die(`${a} needs PORT=LOCALPORT, both from 1 to 65535`);
      t.portMap.set(from, to);
      return true;
    }
    case '--rtc-ignore-credit':
    case '--rtc-flood-opens': {
      // Both go out at once, so they must fit the channel's 16 MiB send buffer.
      const n = Number(val());
      const max = a === '--rtc-ignore-credit' ? HOSTILE_BYTES_MAX : HOSTILE_BYTES_MAX / FLOOD_OPEN_BYTES;
      if (!Number.isInteger(n) || n < 1 || n > max) die(`${a} needs an integer from 1 to ${max}`);
      if (a === '--rtc-ignore-credit') t.ignoreCredit = n; else t.floodOpens = n;
      return true;
    }
    default: return false;
  }
}

const isLoopbackAddr = (a) => /^127\./.test(a);
const isLoopbackHost = (h) => isLoopbackAddr(h) || h === 'localhost' || h === '::1';

// Keeps the candidates `keep` accepts ({ transport, addr, port, type }), and
// points the default connection address at the first UDP one kept, so that
// neither side tries an address that was filtered out.
export function keepCandidatesSdp(sdp, keep) {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  const lines = sdp.split(/\r?\n/);
  const kept = [];
  let first = null;
  for (const line of lines) {
    const m = /^a=candidate:\S+ \d+ (\S+) \d+ (\S+) (\d+) typ (\S+)/i.exec(line);
    if (m) {
      if (!keep({ transport: m[1].toLowerCase(), addr: m[2], port: m[3], type: m[4].toLowerCase() })) continue;
      if (!first && m[1].toLowerCase() === 'udp') first = { addr: m[2], port: m[3] };
    }
    kept.push(line);
  }
  if (!first) return kept.join(eol);
  return kept.map((line) => {
    if (/^c=IN IP[46] /.test(line)) return `c=IN IP4 ${first.addr}`;
    if (/^m=application \d+ /.test(line)) return line.replace(/^m=application \d+ /, `m=application ${first.port} `);
    return line;
  }).join(eol);
}

// Keeps only loopback candidates.
export function loopbackOnlySdp(sdp) {
  return keepCandidatesSdp(sdp, (c) => isLoopbackAddr(c.addr));
}

function waitGathering(pc, ms) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const timer = setTimeout(resolve, ms);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState !== 'complete') return;
      clearTimeout(timer);
      resolve();
    });
    return undefined;
  });
}

// "host:port" or "[v6]:port", as the client writes proxy targets.
export function parseTarget(text) {
  const m = /^(?:\[([^\]]+)\]|([^:[\]]+)):(\d{1,5})$/.exec(text);
  if (!m) return null;
  const port = Number(m[3]);
  if (port < 1 || port > 65535) return null;
  return { host: m[1] ?? m[2], port };
}

// The forwards an offer declares, by id; the first declaration of an id wins.
function forwardTable(list, log) {
  const map = new Map();
  if (!Array.isArray(list)) return map;
  for (const raw of list) {
    const f = lowerKeys(raw);
    const ok = f && Number.isInteger(f.id) && f.id >= 0 && f.id <= 0xffffffff
      && typeof f.remote_host === 'string' && f.remote_host !== ''
      && Number.isInteger(f.remote_port) && f.remote_port >= 1 && f.remote_port <= 65535;
    if (!ok) {
      log('warn', 'ignoring malformed forward in offer', { forward: JSON.stringify(raw) });
      continue;
    }
    if (!map.has(f.id)) map.set(f.id, { host: f.remote_host, port: f.remote_port });
  }
  return map;
}

export class Tunnels {
  constructor({ dispatcher, log, cfg, cwd }) {
    this.d = dispatcher;
    this.log = log;
    this.cfg = cfg;
    this.cwd = cwd;
    this.tunnels = new Map(); // author:session -> Tunnel
    // The last tunnels that ended, author:session -> why. A client that
    // closes its tunnel sends rtc.close through the relay and closes the
    // channel directly: the channel's end often arrives first, and the
    // close that comes after it still says the client ended the tunnel.
    this.ended = new Map();
  }

  register() {
    if (!this.cfg.refuse) this.d.addCapability('rtc', 'proxy');
    this.d.route('rtc.offer', (inbound) => this.onOffer(inbound));
    this.d.route('rtc.close', (inbound) => this.onClose(inbound));
  }

  onOffer({ env, author }) {
    const body = lowerKeys(env.bodyValue) ?? {};
    const session = typeof body.session === 'string' ? body.session : '';
    const refuse = (reason) => {
      this.log('info', 'tunnel refused', { session, reason });
      const e = this.d.answer(author, env, 'rtc.close', { session, reason });
      return { resend: () => this.d.send(author, { ...e, ts: Math.floor(Date.now() / 1000) }) };
    };
    if (this.cfg.refuse) return refuse(this.cfg.refuse);
    if (!session) return refuse('offer without a session id');
    if (typeof body.sdp !== 'string' || !body.sdp.includes('m=application')) return refuse('offer without a data section');
    const key = `${author}:${session}`;
    if (this.tunnels.has(key)) return this.tunnels.get(key).claim;
    const ttl = Number.isInteger(body.ice_ttl) && body.ice_ttl >= 1 ? body.ice_ttl : DEFAULT_ICE_TTL;
    const t = new Tunnel({
      session, author, ttl, cfg: this.cfg, log: this.log, cwd: this.cwd,
      forwards: forwardTable(body.forwards, this.log), shell: body.shell === true,
      onEnd: (why) => {
        if (this.tunnels.get(key) === t) this.tunnels.delete(key);
        this.ended.set(key, why);
        if (this.ended.size > 256) this.ended.delete(this.ended.keys().next().value);
      },
    });
    this.tunnels.set(key, t);
    t.accept(body.sdp).then((sdp) => {
      const ans = this.d.answer(author, env, 'rtc.answer', { session, sdp, ice_ttl: ttl });
      t.sendAgain = () => { if (!t.ended) this.d.send(author, { ...ans, ts: Math.floor(Date.now() / 1000) }); };
      this.log('info', 'tunnel answered', { session, forwards: t.forwards.size, shell: t.shell });
      if (this.cfg.closeAfterAnswer) {
        this.log('info', 'fault: closing the peer connection after the answer', { session });
        t.end('fault: closed after the answer');
      }
    }).catch((err) => {
      t.end(`answer failed: ${err.message}`);
      t.sendAgain = refuse(`could not answer the offer: ${err.message}`).resend;
    });
    return t.claim;
  }

  // Only the client that opened a tunnel may close it.
  onClose({ env, author }) {
    const body = lowerKeys(env.bodyValue) ?? {};
    const session = typeof body.session === 'string' ? body.session : '';
    const key = `${author}:${session}`;
    const why = `closed by the client (${typeof body.reason === 'string' ? body.reason : ''})`;
    const t = this.tunnels.get(key);
    if (!t) {
      if (this.ended.has(key)) {
        this.log('info', 'tunnel close after its end', { session, why, ended: this.ended.get(key) });
        this.ended.delete(key);
        return;
      }
      this.log('debug', 'rtc.close for no open tunnel', { session });
      return;
    }
    t.end(why);
  }

  closeAll() {
    for (const t of [...this.tunnels.values()]) t.end('agent stopping');
  }
}

class Tunnel {
  constructor({ session, author, ttl, cfg, log, cwd, forwards, shell, onEnd }) {
    Object.assign(this, { session, author, ttl, cfg, log, cwd, forwards, shell, onEnd });
    this.ended = false;
    this.mux = null;
    this.bytes = 0;
    this.children = new Set(); // sockets and processes to stop with the tunnel
    // A repeated offer (the client re-sends every request timeout) gets the
    // same answer again once there is one.
    this.sendAgain = null;
    this.claim = { resend: () => this.sendAgain?.() };
  }

  async accept(offerSdp) {
    const { loopbackOnly: loop, relayOnly } = this.cfg;
    // Relay-only also drops the offer's direct candidates: otherwise the
    // client's host candidate could still reach our relayed address through
    // the TURN server, and the path would not be relay on the client's end.
    const keep = (c) => (!loop || isLoopbackAddr(c.addr)) && (!relayOnly || c.type === 'relay');
    const filter = (sdp) => (loop || relayOnly ? keepCandidatesSdp(sdp, keep) : sdp);
    this.pc = new RTCPeerConnection({ iceServers: this.cfg.turn, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
    this.pc.ondatachannel = (ev) => this.onChannel(ev.channel);
    this.pc.onconnectionstatechange = () => {
      const s = this.pc.connectionState;
      this.log('debug', 'tunnel connection state', { session: this.session, state: s });
      if (s === 'failed' || s === 'closed') this.end(`connection ${s}`);
    };
    // Nothing may linger when the client never connects.
    this.openTimer = setTimeout(() => { if (!this.mux) this.end('data channel did not open within ice_ttl'); }, this.ttl * 1000);
    await this.pc.setRemoteDescription({ type: 'offer', sdp: filter(offerSdp) });
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    await waitGathering(this.pc, GATHER_TIMEOUT_MS);
    if (this.ended) throw new Error('tunnel ended while gathering');
    const sdp = this.pc.localDescription?.sdp;
    if (!sdp) throw new Error('no local description after gathering');
    return filter(sdp);
  }

  onChannel(ch) {
    if (this.cfg.otherChannel && ch.label === LABEL && !this.other) {
      this.log('info', 'fault: closing the client\'s channel and opening another', { session: this.session, label: this.cfg.otherChannel });
      this.other = this.pc.createDataChannel(this.cfg.otherChannel, { ordered: true });
      ch.close();
      return;
    }
    if (ch.label !== LABEL || this.mux) {
      this.log('warn', 'unexpected data channel closed', { session: this.session, label: ch.label });
      ch.close();
      return;
    }
    ch.binaryType = 'arraybuffer';
    const start = () => {
      if (this.mux || this.ended) return;
      clearTimeout(this.openTimer);
      this.channel = ch;
      this.mux = new StreamMux({
        // The WebRTC binding's send on a channel the client has closed can
        // crash the process (a segfault in RTCDataChannel::Send) instead of
        // throwing: a channel no longer open is never handed a message.
        send: (buf) => {
          if (ch.readyState !== 'open') throw new Error(`RTCDataChannel.readyState is not 'open' (${ch.readyState})`);
          ch.send(buf);
        },
        bufferedAmount: () => ch.bufferedAmount,
        close: () => ch.close(),
      }, {
        answering: true,
        log: this.log,
        onStream: (kind, payload, st) => this.serve(kind, payload, st),
        onData: this.cfg.killAfter ? (n) => this.countBytes(n) : null,
      });
      this.mux.done.then(() => this.end('multiplexer ended'));
      this.log('info', 'tunnel open', { session: this.session });
    };
    ch.onmessage = (ev) => {
      if (!this.mux) start();
      const d = ev.data;
      this.mux.receive(typeof d === 'string' ? Buffer.from(d) : Buffer.from(d));
    };
    ch.onclose = () => this.end('data channel closed');
    if (ch.readyState === 'open') start(); else ch.onopen = start;
  }

  countBytes(n) {
    this.bytes += n;
    if (this.bytes < this.cfg.killAfter || this.ended) return;
    this.log('info', 'fault: killing the peer connection', { session: this.session, bytes: this.bytes });
    this.end('fault: byte limit reached');
  }

  end(why) {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.openTimer);
    this.log('info', 'tunnel ended', { session: this.session, why });
    this.mux?.shutdown();
    for (const c of this.children) c();
    this.children.clear();
    try { this.pc?.close(); } catch { /* already closed */ }
    this.onEnd(why);
  }

  track(stop) {
    if (this.ended) {
      stop();
      return () => {};
    }
    this.children.add(stop);
    return () => this.children.delete(stop);
  }

  serve(kind, payload, st) {
    st.on('error', (err) => this.log('debug', 'tunnel stream error', { stream: st.id, err: err.message }));
    if (this.cfg.floodOpens && !this.flooded) {
      this.flooded = true;
      this.floodOpens(this.cfg.floodOpens);
    }
    if (this.cfg.ignoreCredit && kind === KIND_SHELL) return this.pourPastCredit(st, this.cfg.ignoreCredit);
    if (this.cfg.stall.includes(0) || this.cfg.stall.includes(st.id)) {
      st.stallCredit = true;
      this.log('info', 'fault: stream credit stalled', { session: this.session, stream: st.id });
    }
    switch (kind) {
      case KIND_FORWARD: {
        const f = payload.length === 4 ? this.forwards.get(payload.readUInt32BE(0)) : undefined;
        if (!f) return this.refuseStream(st, 'forward id not declared in the offer');
        return this.connectTCP(st, f.host, f.port);
      }
      case KIND_PROXY_TCP: {
        const t = payload.length >= 1 && payload.length <= 255 ? parseTarget(payload.toString('utf8')) : null;
        if (!t) return this.refuseStream(st, 'bad proxy target');
        return this.connectTCP(st, t.host, t.port);
      }
      case KIND_PROXY_UDP: return this.relayUDP(st);
      case KIND_SHELL:
        if (!this.shell) return this.refuseStream(st, 'shell not requested in the offer');
        return this.runShell(st);
      default: return this.refuseStream(st, `unknown stream kind ${kind}`);
    }
  }

  // Hostile: n bytes on the stream at once, straight onto the channel as data
  // frames, as if the window were endless. A client that enforces its
  // credit resets the stream after the first 256 KiB.
  pourPastCredit(st, n) {
    this.log('info', 'fault: sending past the credit', { session: this.session, stream: st.id, bytes: n });
    const chunk = Buffer.alloc(MAX_FRAME_PAYLOAD, 0x68);
    try {
      for (let sent = 0; sent < n; sent += chunk.length) {
        this.mux.writeFrame(FRAME_DATA, 0, st.id, chunk.subarray(0, Math.min(chunk.length, n - sent)));
      }
    } catch (err) {
      this.log('warn', 'fault: pouring stopped', { stream: st.id, err: err.message });
    }
  }

  // Hostile: n streams opened towards the client (which serves none), each
  // with data, all queued at once. The streams are not kept here.
  floodOpens(n) {
    this.log('info', 'fault: flooding the client with opens', { session: this.session, opens: n });
    const data = Buffer.alloc(FLOOD_OPEN_BYTES, 0x66);
    try {
      for (let i = 0; i < n; i++) {
        const id = this.mux.nextID;
        this.mux.nextID = (this.mux.nextID + 2) >>> 0;
        this.mux.writeFrame(FRAME_OPEN, 0, id, Buffer.from([KIND_SHELL]));
        this.mux.writeFrame(FRAME_DATA, 0, id, data);
      }
    } catch (err) {
      this.log('warn', 'fault: flood stopped', { err: err.message });
    }
  }

  // Ends the stream without a byte: how the client learns a target failed.
  refuseStream(st, why) {
    this.log('info', 'tunnel stream refused', { session: this.session, stream: st.id, kind: st.kind, why });
    st.destroy();
  }

  connectTCP(st, targetHost, targetPort) {
    // A mapped loopback port stands for a service this machine cannot run
    // on its real port; the log still names the target the client asked for.
    const mapped = isLoopbackHost(targetHost) ? this.cfg.portMap.get(targetPort) : undefined;
    const [host, port] = mapped ? ['127.0.0.1', mapped] : [targetHost, targetPort];
    if (mapped) this.log('debug', 'tunnel target mapped', { stream: st.id, target: `${targetHost}:${targetPort}`, to: port });
    const sock = net.connect({ host, port, allowHalfOpen: true });
    sock.setTimeout(CONNECT_TIMEOUT_MS);
    let connected = false;
    const untrack = this.track(() => { sock.destroy(); st.destroy(); });
    const finish = () => {
      untrack();
      sock.destroy();
      st.destroy();
    };
    sock.on('timeout', () => { if (!connected) sock.destroy(new Error('connect timed out')); });
    sock.on('error', (err) => {
      if (!connected) {
        untrack();
        this.refuseStream(st, `connect ${host}:${port}: ${err.message}`);
        return;
      }
      this.log('debug', 'tunnel target socket error', { stream: st.id, err: err.message });
      finish();
    });
    sock.on('connect', () => {
      connected = true;
      sock.setTimeout(0);
      this.log('debug', 'tunnel stream connected', { stream: st.id, target: `${host}:${port}` });
      // Each direction half closes on its own; both over ends the pair.
      let up = false;
      let down = false;
      const maybeDone = () => { if (up && down) finish(); };
      st.pipe(sock);
      sock.pipe(st);
      sock.once('finish', () => { up = true; maybeDone(); });
      st.once('finish', () => { down = true; maybeDone(); });
      // The socket closes once both its directions are over, which can be
      // well before the stream has sent the last bytes on to the client;
      // only the stream's own end (or a socket error) ends the pair early.
      st.once('close', finish);
    });
  }

  relayUDP(st) {
    const sockets = new Map(); // family -> dgram socket
    const framer = new UdpFramer();
    let closed = false;
    const stop = () => {
      if (closed) return;
      closed = true;
      untrack();
      for (const s of sockets.values()) s.close();
      st.destroy();
    };
    const untrack = this.track(stop);
    const socketFor = (family) => {
      let s = sockets.get(family);
      if (s) return s;
      s = dgram.createSocket(family === 6 ? 'udp6' : 'udp4');
      s.on('message', (msg, rinfo) => {
        if (closed) return;
        // One frame per datagram, in one write; a slow stream drops rather
        // than queues, as UDP would.
        if (st.writableLength > 4 * 1048576) return;
        st.write(encodeUdpFrame(rinfo.address, rinfo.port, msg));
      });
      s.on('error', (err) => this.log('debug', 'udp relay socket error', { stream: st.id, err: err.message }));
      sockets.set(family, s);
      return s;
    };
    const sendTo = (host, port, data) => {
      const fam = net.isIP(host);
      if (fam) {
        socketFor(fam).send(data, port, host);
        return;
      }
      dns.lookup(host, (err, addr, family) => {
        if (err || closed) return;
        socketFor(family).send(data, port, addr);
      });
    };
    st.on('data', (chunk) => {
      let frames;
      try {
        frames = framer.push(chunk);
      } catch (err) {
        this.log('warn', 'bad udp frame from client', { stream: st.id, err: err.message });
        stop();
        return;
      }
      for (const f of frames) sendTo(f.host, f.port, f.data);
    });
    st.on('end', stop);
    st.on('close', stop);
  }

  runShell(st) {
    const script = fs.existsSync('/usr/bin/script');
    // A pseudo-terminal when Debian's script(1) can give one: prompts, echo
    // and job control behave as in a terminal.
    const child = script
      ? spawn('/usr/bin/script', ['-qfc', 'sh -i', '/dev/null'], { cwd: this.cwd, detached: true, stdio: ['pipe', 'pipe', 'pipe'] })
      : spawn('sh', ['-i'], { cwd: this.cwd, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    this.log('info', 'tunnel shell started', { session: this.session, stream: st.id, pid: child.pid, pty: script });
    let exited = false;
    const kill = () => {
      if (exited) return;
      try { process.kill(-child.pid, 'SIGHUP'); } catch { /* gone */ }
      setTimeout(() => { if (!exited) try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 1000).unref();
    };
    const untrack = this.track(() => { kill(); st.destroy(); });
    child.stdin.on('error', () => {});
    // What the client typed, by count, so that a log shows whether its input
    // reached the shell.
    const input = { bytes: 0, ended: false };
    st.on('data', (b) => { input.bytes += b.length; });
    st.once('end', () => {
      input.ended = true;
      this.log('info', 'tunnel shell input ended', { session: this.session, stream: st.id, input: input.bytes });
    });
    st.pipe(child.stdin);
    child.stdout.pipe(st, { end: false });
    child.stderr.pipe(st, { end: false });
    child.on('error', (err) => {
      this.log('warn', 'shell failed to start', { err: err.message });
      exited = true;
      untrack();
      st.destroy();
    });
    child.on('close', (code, signal) => {
      exited = true;
      untrack();
      this.log('info', 'tunnel shell ended', { session: this.session, stream: st.id, code, signal,
        input: input.bytes, input_ended: input.ended });
      st.end();
      st.once('finish', () => st.destroy());
    });
    st.once('close', kill);
  }
}
