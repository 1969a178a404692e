// Datagrams on a proxy UDP stream, back to back in both directions:
// ATYP (1 IPv4, 3 name, 4 IPv6), the address, port (2), length (2), data.
// The address part is SOCKS5's UDP header without its RSV and FRAG bytes.

export const ATYP_IPV4 = 1;
export const ATYP_NAME = 3;
export const ATYP_IPV6 = 4;
export const MAX_UDP_DATA = 65535;

export function ipv6ToBytes(text) {
  let s = text.replace(/%.*$/, '');
  const out = Buffer.alloc(16);
  const v4 = /(\d+\.\d+\.\d+\.\d+)$/.exec(s);
  let tail4 = null;
  if (v4) {
    tail4 = ipv4ToBytes(v4[1]);
    s = `${s.slice(0, -v4[1].length)}0:0`;
  }
  const halves = s.split('::');
  if (halves.length > 2) throw new Error(`not an IPv6 address: ${text}`);
  const parse = (h) => (h === '' ? [] : h.split(':').map((g) => {
    if (!/^[0-9a-f]{1,4}$/i.test(g)) throw new Error(`not an IPv6 address: ${text}`);
    return parseInt(g, 16);
  }));
  const head = parse(halves[0]);
  const tail = halves.length === 2 ? parse(halves[1]) : [];
  const fill = 8 - head.length - tail.length;
  if (fill < 0 || (halves.length === 1 && fill !== 0)) throw new Error(`not an IPv6 address: ${text}`);
  const groups = [...head, ...new Array(fill).fill(0), ...tail];
  groups.forEach((g, i) => out.writeUInt16BE(g, i * 2));
  if (tail4) tail4.copy(out, 12);
  return out;
}

export function ipv4ToBytes(text) {
  const parts = text.split('.').map(Number);
  if (parts.length !== 4 || parts.some((p) => !Number.isInteger(p) || p < 0 || p > 255)) {
    throw new Error(`not an IPv4 address: ${text}`);
  }
  return Buffer.from(parts);
}

function bytesToIPv6(b) {
  const g = [];
  for (let i = 0; i < 16; i += 2) g.push(b.readUInt16BE(i).toString(16));
  return g.join(':');
}

// One frame for a datagram from (or to) address:port. address is an IP
// literal or, towards the agent, a host name.
export function encodeUdpFrame(address, port, data) {
  let addr;
  if (/^\d+\.\d+\.\d+\.\d+$/.test(address)) {
    addr = Buffer.concat([Buffer.from([ATYP_IPV4]), ipv4ToBytes(address)]);
  } else if (address.includes(':')) {
    addr = Buffer.concat([Buffer.from([ATYP_IPV6]), ipv6ToBytes(address)]);
  } else {
    const name = Buffer.from(address, 'utf8');
    if (name.length < 1 || name.length > 255) throw new Error('host name must be 1 to 255 bytes');
    addr = Buffer.concat([Buffer.from([ATYP_NAME, name.length]), name]);
  }
  if (data.length > MAX_UDP_DATA) throw new Error('datagram longer than 65535 bytes');
  const tail = Buffer.alloc(4);
  tail.writeUInt16BE(port, 0);
  tail.writeUInt16BE(data.length, 2);
  return Buffer.concat([addr, tail, data]);
}

// Cuts a byte stream into frames; keeps a partial frame until the rest
// arrives. A bad ATYP throws: the stream cannot be resynchronised after it.
export class UdpFramer {
  constructor() {
    this.buf = Buffer.alloc(0);
  }

  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    const frames = [];
    for (;;) {
      const f = this.next();
      if (!f) break;
      frames.push(f);
    }
    return frames;
  }

  next() {
    const b = this.buf;
    if (b.length < 1) return null;
    let host;
    let off;
    switch (b[0]) {
      case ATYP_IPV4:
        if (b.length < 5) return null;
        host = `${b[1]}.${b[2]}.${b[3]}.${b[4]}`;
        off = 5;
        break;
      case ATYP_NAME: {
        if (b.length < 2) return null;
        const n = b[1];
        if (b.length < 2 + n) return null;
        host = b.subarray(2, 2 + n).toString('utf8');
        off = 2 + n;
        break;
      }
      case ATYP_IPV6:
        if (b.length < 17) return null;
        host = bytesToIPv6(b.subarray(1, 17));
        off = 17;
        break;
      default:
        throw new Error(`udp frame bad ATYP ${b[0]}`);
    }
    if (b.length < off + 4) return null;
    const port = b.readUInt16BE(off);
    const len = b.readUInt16BE(off + 2);
    if (b.length < off + 4 + len) return null;
    const data = Buffer.from(b.subarray(off + 4, off + 4 + len));
    this.buf = b.subarray(off + 4 + len);
    return { host, port, data };
  }
}
