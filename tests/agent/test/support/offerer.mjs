// The client's end of a tunnel for tests: a WebRTC offer with its candidates
// gathered, sent as rtc.offer through the relay, the answer applied, and the
// multiplexer run in the offering role on the "pk0" channel.
import wrtc from '@roamhq/wrtc';
import { ERR_MUX_CLOSED, StreamMux } from '../../lib/mux.mjs';
import { ulid } from './client.mjs';

const { RTCPeerConnection } = wrtc;

// The WebRTC binding can crash while node tears the process's objects down
// after the last test (a closed peer connection's finalizer releasing its
// channels: a segfault in napi_reference_unref, exit status 139, after every
// test passed). Once nothing is left to run, the process ends with the
// status it has, without that teardown.
process.once('beforeExit', (code) => process.exit(code));

function gathered(pc, ms = 3000) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const timer = setTimeout(resolve, ms);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
    return undefined;
  });
}

function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what())), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Resolves with { session, answer } once the agent answered, or rejects with
// the refusal's reason in err.reason.
// onChannel, when given, sees every channel the agent opens towards us.
export async function dial(client, agentPk, { forwards = [], shell = false, iceTtl = 30, timeoutMs = 15000, onChannel } = {}) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  if (onChannel) pc.ondatachannel = (ev) => onChannel(ev.channel);
  const ch = pc.createDataChannel('pk0', { ordered: true });
  ch.binaryType = 'arraybuffer';
  const opened = new Promise((resolve) => { ch.onopen = resolve; });
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  const session = ulid();
  const body = { session, sdp: pc.localDescription.sdp, ice_ttl: iceTtl };
  if (forwards.length) body.forwards = forwards;
  if (shell) body.shell = true;
  const offer = await client.publish(agentPk, client.envelope('rtc.offer', body));
  let reply;
  try {
    reply = await client.waitFor((it) => it.author === agentPk && ['rtc.answer', 'rtc.close'].includes(it.env.type)
      && it.env.body?.session === session, timeoutMs, 'rtc.answer');
  } catch (err) {
    pc.close();
    throw err;
  }
  if (reply.env.type === 'rtc.close') {
    pc.close();
    throw Object.assign(new Error(`agent refused the tunnel: ${reply.env.body.reason}`), { reason: reply.env.body.reason, reply });
  }
  await pc.setRemoteDescription({ type: 'answer', sdp: reply.env.body.sdp });
  // A channel that never opens must fail the test with the states that say
  // why, not hold it (and the agents it started) until the runner gives up.
  try {
    await within(opened, timeoutMs, () => `data channel not open within ${timeoutMs} ms `
      + `(ice ${pc.iceConnectionState}, connection ${pc.connectionState}, channel ${ch.readyState})`);
  } catch (err) {
    pc.close();
    throw err;
  }
  const mux = new StreamMux({
    // The WebRTC binding's send on a channel the other end has closed can
    // crash the process (a segfault in RTCDataChannel::Send) instead of
    // throwing: a channel no longer open is never handed a message.
    send: (b) => {
      if (ch.readyState !== 'open') throw new Error(`RTCDataChannel.readyState is not 'open' (${ch.readyState})`);
      ch.send(b);
    },
    bufferedAmount: () => ch.bufferedAmount,
    close: () => ch.close(),
  });
  ch.onmessage = (ev) => mux.receive(Buffer.from(ev.data));
  const channelClosed = new Promise((resolve) => { ch.onclose = resolve; });
  channelClosed.then(() => mux.shutdown());
  // The answering side's WebRTC binding can hand the first messages of a new
  // channel to its script out of order (a stream's close before its open,
  // and the close is then lost). One round trip first: once the pong is back,
  // the agent's script owns the channel and later messages keep their order.
  try {
    await within(mux.ping(), timeoutMs, () => `no pong within ${timeoutMs} ms`);
  } catch (err) {
    // An agent that closes the channel as soon as it opened can do so before
    // the close event reached the handler above (or before that handler was
    // set): the ping's send then fails on a channel no longer open. That is
    // the end a closed multiplexer reports, and it is reported as one.
    const gone = ch.readyState !== 'open';
    pc.close();
    if (gone) {
      mux.shutdown();
      throw new Error(ERR_MUX_CLOSED, { cause: err });
    }
    throw err;
  }
  return {
    pc, ch, mux, session, offer, answer: reply.env, channelClosed,
    async close() {
      await client.publish(agentPk, client.envelope('rtc.close', { session, reason: 'client closed' })).catch(() => {});
      mux.close();
      pc.close();
    },
  };
}

// Reads a stream to its end; resolves with all bytes.
export function readAll(st, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const parts = [];
    const timer = setTimeout(() => reject(new Error(
      `stream ${st.id} not ended within ${timeoutMs} ms, ${Buffer.concat(parts).length} bytes read`)), timeoutMs);
    st.on('data', (d) => parts.push(d));
    st.once('end', () => { clearTimeout(timer); resolve(Buffer.concat(parts)); });
    st.once('error', (err) => { clearTimeout(timer); reject(err); });
  });
}

// Resolves with the bytes read once pred(bytesSoFar) holds, or at the end.
export function readUntil(st, pred, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    let all = Buffer.alloc(0);
    const done = (fn, v) => {
      clearTimeout(timer);
      st.off('data', onData);
      st.off('end', onEnd);
      fn(v);
    };
    const timer = setTimeout(() => done(reject, new Error(`stream read timed out after ${all.length} bytes: ${JSON.stringify(all.subarray(0, 200).toString())}`)), timeoutMs);
    const onData = (d) => {
      all = Buffer.concat([all, d]);
      if (pred(all)) done(resolve, all);
    };
    const onEnd = () => done(resolve, all);
    st.on('data', onData);
    st.once('end', onEnd);
  });
}
