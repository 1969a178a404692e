// fs.stat, fs.read and fs.write, confined to the sandbox directory. A path
// is taken relative to the sandbox, or as an absolute path that must already
// lie inside it; anything that resolves outside (.., absolute elsewhere, a
// symbolic link pointing out) is refused with E_DENIED.
import fs from 'node:fs';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { MAX_BODY_BYTES, ProtoError, omitEmpty, schemaError } from './envelope.mjs';

const MAX_READ = 1048576;
const BASE64_RE = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export class Sandbox {
  constructor(root) {
    fs.mkdirSync(root, { recursive: true });
    this.root = path.resolve(root);
    this.realRoot = fs.realpathSync(this.root);
  }

  inside(p) {
    return p === this.realRoot || p.startsWith(this.realRoot + path.sep);
  }

  // Returns the real location of `requested`, or throws E_DENIED.
  resolve(requested) {
    if (typeof requested !== 'string' || requested === '') throw new ProtoError('E_BAD_REQUEST', 'missing path');
    if (requested.includes('\0')) throw new ProtoError('E_BAD_REQUEST', 'path contains a NUL byte');
    let abs = path.isAbsolute(requested) ? path.resolve(requested) : path.resolve(this.root, requested);
    // The sandbox may itself be reached through a link (/tmp -> /private/tmp).
    if (abs === this.root || abs.startsWith(this.root + path.sep)) {
      abs = this.realRoot + abs.slice(this.root.length);
    }
    const denied = () => new ProtoError('E_DENIED', 'path is outside the sandbox', { detail: { path: requested } });
    if (!this.inside(abs)) throw denied();
    // Follow links on the part that exists; what does not exist yet cannot
    // be a link.
    let existing = abs;
    let rest = '';
    for (;;) {
      try {
        const real = fs.realpathSync(existing);
        const full = rest ? path.join(real, rest) : real;
        if (!this.inside(full)) throw denied();
        return full;
      } catch (err) {
        if (err instanceof ProtoError) throw err;
        if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') throw ioError(err, requested);
        // A link whose target is missing would be followed by a write.
        let isLink = false;
        try { isLink = fs.lstatSync(existing).isSymbolicLink(); } catch { /* not there at all */ }
        if (isLink) throw denied();
        const parent = path.dirname(existing);
        if (parent === existing) throw denied();
        rest = rest ? path.join(path.basename(existing), rest) : path.basename(existing);
        existing = parent;
      }
    }
  }
}

function ioError(err, p) {
  if (err.code === 'EACCES' || err.code === 'EPERM') {
    return new ProtoError('E_DENIED', `permission denied: ${p}`, { detail: { path: p } });
  }
  const what = {
    ENOENT: 'no such file or directory',
    EISDIR: 'is a directory',
    ENOTDIR: 'not a directory',
    EEXIST: 'already exists',
    ENOSPC: 'no space left on device',
  }[err.code] || err.message;
  return new ProtoError('E_IO', `${what}: ${p}`, { detail: { path: p, cause: err.code || 'error' } });
}

// Go-style mode text ("-rw-r--r--", "drwxr-xr-x").
export function modeText(st) {
  let t = st.isDirectory() ? 'd' : st.isSymbolicLink() ? 'L' : '-';
  const bits = 'rwxrwxrwx';
  for (let i = 0; i < 9; i++) t += st.mode & (1 << (8 - i)) ? bits[i] : '-';
  return t;
}

function parseMode(mode) {
  if (mode === undefined || mode === '') return undefined;
  if (typeof mode !== 'string' || !/^0?[0-7]{3,4}$/.test(mode)) {
    throw new ProtoError('E_BAD_REQUEST', `invalid mode ${JSON.stringify(mode)}`);
  }
  return parseInt(mode, 8);
}

function intField(body, key, type) {
  const v = body[key];
  if (v === undefined) return 0;
  if (!Number.isInteger(v)) throw schemaError(type, `${key} must be an integer`);
  return v;
}

export function registerFs(dispatcher, sandbox) {
  dispatcher.addCapability('fs.read', 'fs.write', 'fs.stat');

  dispatcher.handle('fs.stat', async ({ body }) => {
    const p = sandbox.resolve(body.path);
    let st;
    try {
      st = fs.statSync(p);
    } catch (err) {
      if (err.code === 'ENOENT' || err.code === 'ENOTDIR') {
        return { type: 'fs.stat.ok', body: { path: body.path, exists: false, size: 0, is_dir: false, mod_time: 0 } };
      }
      throw ioError(err, body.path);
    }
    return {
      type: 'fs.stat.ok',
      body: {
        path: body.path,
        exists: true,
        size: st.size,
        mode: modeText(st),
        is_dir: st.isDirectory(),
        mod_time: Math.floor(st.mtimeMs / 1000),
      },
    };
  });

  dispatcher.handle('fs.read', async ({ body }) => {
    const offset = intField(body, 'offset', 'fs.read');
    let max = intField(body, 'max_bytes', 'fs.read');
    if (offset < 0) throw new ProtoError('E_BAD_REQUEST', 'negative offset');
    if (max <= 0 || max > MAX_READ) max = MAX_READ;
    // The answer must fit the 32 KB body limit once base64 grows it by 4/3.
    const overhead = Buffer.byteLength(JSON.stringify(body.path ?? '')) + 96;
    max = Math.min(max, Math.floor((MAX_BODY_BYTES - overhead) / 4) * 3);
    const p = sandbox.resolve(body.path);
    let fd;
    try {
      fd = fs.openSync(p, 'r');
      const st = fs.fstatSync(fd);
      if (st.isDirectory()) throw Object.assign(new Error('is a directory'), { code: 'EISDIR' });
      const want = Math.max(0, Math.min(max, st.size - offset));
      const buf = Buffer.alloc(want);
      let got = 0;
      while (got < want) {
        const n = fs.readSync(fd, buf, got, want - got, offset + got);
        if (n === 0) break;
        got += n;
      }
      return {
        type: 'fs.read.ok',
        body: omitEmpty({
          path: body.path,
          data: buf.subarray(0, got).toString('base64'),
          size: st.size,
          truncated: offset + got < st.size,
        }, ['truncated']),
      };
    } catch (err) {
      if (err instanceof ProtoError) throw err;
      throw ioError(err, body.path);
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  });

  dispatcher.handle('fs.write', async ({ body }) => {
    if (typeof body.data !== 'string' && body.data !== undefined && body.data !== null) {
      throw schemaError('fs.write', 'data must be base64 text');
    }
    const b64 = body.data ?? '';
    if (!BASE64_RE.test(b64)) throw schemaError('fs.write', 'data is not valid base64');
    const data = Buffer.from(b64, 'base64');
    const mode = parseMode(body.mode);
    if (body.atomic === true && body.append === true) {
      throw new ProtoError('E_BAD_REQUEST', 'atomic and append cannot be combined');
    }
    const p = sandbox.resolve(body.path);
    try {
      if (body.atomic === true) {
        const tmp = path.join(path.dirname(p), `.${path.basename(p)}.${randomBytes(6).toString('hex')}.tmp`);
        try {
          const fd = fs.openSync(tmp, 'wx', mode ?? 0o644);
          try {
            fs.writeSync(fd, data);
            fs.fsyncSync(fd);
          } finally {
            fs.closeSync(fd);
          }
          fs.renameSync(tmp, p);
        } catch (err) {
          fs.rmSync(tmp, { force: true });
          throw err;
        }
      } else {
        fs.writeFileSync(p, data, { flag: body.append === true ? 'a' : 'w', mode: mode ?? 0o644 });
      }
      if (mode !== undefined) fs.chmodSync(p, mode);
    } catch (err) {
      throw ioError(err, body.path);
    }
    return { type: 'fs.write.ok', body: { path: body.path, bytes_written: data.length } };
  });
}
