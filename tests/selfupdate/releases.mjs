// A local release host for the self-update tests: the releases API's
// latest-release document and the release files, with one scenario per
// repository name.
//
//   node releases.mjs ASSET_NAME ASSET_FILE [SIGNING_KEY_HEX]   → prints "listening PORT"
//   node releases.mjs --folder DIR                             → the same, over real releases
//
//   GET /api/repos/test/<mode>/releases/latest
//   GET /dl/test/<mode>/releases/download/<tag>/<file>
//
// As the real host does, every download is answered with a 302 to a
// separate download host (a second port on 127.0.0.1, with a path and a
// query of its own), which serves the file.
//
// Modes: old (tag v0.0.1), good (tag v9.9.9; SHA256SUMS with comments, a "*" name, a stale
// duplicate, a line with three fields), http404, http500, notjson, notag,
// badtag, wrongdigest, unlisted, nosums, oversize (the asset one byte over
// 256 MiB), exact (exactly 256 MiB), cut (the connection
// closes half-way through the asset), slow (the asset trickles), signed (as
// good, with SHA256SUMS.sig made by SIGNING_KEY_HEX with @noble/curves),
// othersig (SHA256SUMS.sig by another key), badsig (not hex).
//
// With --folder, repository test/folder serves the releases in DIR as they
// are: DIR/latest holds the newest tag (read at every request, so a test
// can publish the next one), DIR/<tag>/<file> the files.
import http from 'node:http';
import fs from 'node:fs';
import { createHash } from 'node:crypto';

const folder = process.argv[2] === '--folder' ? process.argv[3] : undefined;
const [assetName, assetFile, signingKey] = folder ? [] : process.argv.slice(2);
const { schnorr } = await import(new URL('../interop/node_modules/@noble/curves/secp256k1.js', import.meta.url)).catch(
  (e) => {
    console.error(`@noble/curves is not installed in tests/interop (scripts/install-deps.sh): ${e.message}`);
    process.exit(1);
  },
);
if (folder === undefined ? !assetName || !assetFile : !folder) {
  console.error('usage: node releases.mjs ASSET_NAME ASSET_FILE [SIGNING_KEY_HEX] | --folder DIR');
  process.exit(2);
}
const LIMIT = 268435456;
const sha = (b) => createHash('sha256').update(b).digest('hex');
function sums(mode, asset) {
  const lines = ['# release files', ''];
  if (mode === 'unlisted') {
    lines.push(`${sha(asset)}  some-other-file`);
  } else if (mode === 'wrongdigest') {
    lines.push(`${sha(Buffer.concat([asset, Buffer.from('x')]))}  ${assetName}`);
  } else if (mode === 'exact' || mode === 'oversize') {
    // Size decides before the digest is looked at.
    lines.push(`${'1'.repeat(64)}  ${assetName}`);
  } else {
    lines.push(`${'0'.repeat(64)}  ${assetName}`); // stale: a later line wins
    lines.push(`${sha(asset)} extra ${assetName}`); // three fields: ignored
    lines.push(`${sha(asset).slice(1)}  ${assetName}`); // 63 digits: ignored
    lines.push(`${sha(asset).toUpperCase()} *${assetName}`);
  }
  return `${lines.join('\n')}\n`;
}

function sendZeros(res, n) {
  res.writeHead(200, { 'Content-Length': String(n), 'Content-Type': 'application/octet-stream' });
  const chunk = Buffer.alloc(1 << 20);
  let left = n;
  const pump = () => {
    while (left > 0) {
      const part = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= part.length;
      if (!res.write(part)) return res.once('drain', pump);
    }
    return res.end();
  };
  pump();
}

function serveFolderFile(res, tag, file) {
  if (!/^[A-Za-z0-9._+-]+$/.test(tag) || !/^[A-Za-z0-9._+-]+$/.test(file) || tag.startsWith('.') || file.startsWith('.')) {
    return res.writeHead(404).end('Not Found');
  }
  let data;
  try {
    data = fs.readFileSync(`${folder}/${tag}/${file}`);
  } catch {
    return res.writeHead(404).end('Not Found');
  }
  return res.writeHead(200, { 'Content-Length': String(data.length) }).end(data);
}

function serveFile(res, mode, file, tag) {
  if (mode === 'folder' && folder) return serveFolderFile(res, tag, file);
  const asset = fs.readFileSync(assetFile);
  if (file === 'SHA256SUMS.sig') {
    const digest = createHash('sha256').update(sums(mode, asset)).digest();
    if (mode === 'signed' && signingKey) {
      return res.writeHead(200).end(`${Buffer.from(schnorr.sign(digest, Buffer.from(signingKey, 'hex'))).toString('hex')}\n`);
    }
    if (mode === 'othersig') {
      return res.writeHead(200).end(Buffer.from(schnorr.sign(digest, Buffer.alloc(32, 7))).toString('hex'));
    }
    if (mode === 'badsig') return res.writeHead(200).end('not a signature');
    return res.writeHead(404).end('Not Found');
  }
  if (file === 'SHA256SUMS') {
    if (mode === 'nosums') return res.writeHead(404).end('Not Found');
    return res.writeHead(200, { 'Content-Type': 'text/plain' }).end(sums(mode, asset));
  }
  if (file !== assetName) return res.writeHead(404).end('Not Found');
  if (mode === 'exact') return sendZeros(res, LIMIT);
  if (mode === 'oversize') return sendZeros(res, LIMIT + 1);
  if (mode === 'cut') {
    res.writeHead(200, { 'Content-Length': String(asset.length) });
    res.write(asset.subarray(0, asset.length >> 1));
    return setTimeout(() => res.socket.destroy(), 50);
  }
  if (mode === 'slow') {
    res.writeHead(200, { 'Content-Length': String(asset.length) });
    let i = 0;
    const timer = setInterval(() => {
      if (res.destroyed || i >= asset.length) {
        clearInterval(timer);
        if (!res.destroyed) res.end();
        return;
      }
      res.write(asset.subarray(i, i + 1));
      i += 1;
    }, 200);
    return undefined;
  }
  return res.writeHead(200, { 'Content-Length': String(asset.length) }).end(asset);
}

// The download host: /objects/<mode>/<tag>/<file>?token=…
const files = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const m = url.pathname.match(/^\/objects\/([a-z0-9]+)\/([^/]+)\/([^/]+)$/);
  if (!m || url.searchParams.get('token') !== 'signed-for-one-download') return res.writeHead(404).end('no such object');
  return serveFile(res, m[1], decodeURIComponent(m[3]), decodeURIComponent(m[2]));
});

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  let m = url.pathname.match(/^\/api\/repos\/test\/([a-z0-9]+)\/releases\/latest$/);
  if (m) {
    const mode = m[1];
    if (req.headers.accept !== 'application/vnd.github+json') {
      res.writeHead(400).end('wrong Accept');
      return;
    }
    const json = (o) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(o));
    if (mode === 'http404') return res.writeHead(404).end('{"message":"Not Found"}');
    if (mode === 'http500') return res.writeHead(500).end('oops');
    if (mode === 'notjson') return res.writeHead(200).end('<html>not json</html>');
    if (mode === 'notag') return json({ name: 'nothing' });
    if (mode === 'badtag') return json({ tag_name: 'v1.0.0/../../x\u001b[2J' });
    if (mode === 'old') return json({ tag_name: 'v0.0.1' });
    if (mode === 'folder' && folder) {
      const tag = fs.readFileSync(`${folder}/latest`, 'utf8').trim();
      // Each answer on stderr: the test counts who asked.
      console.error(`latest ${tag}`);
      return json({ tag_name: tag });
    }
    return json({ tag_name: 'v9.9.9', name: 'Tindrell 9.9.9', prerelease: false });
  }
  m = url.pathname.match(/^\/dl\/test\/([a-z0-9]+)\/releases\/download\/([^/]+)\/([^/]+)$/);
  if (!m) return res.writeHead(404).end('no such path');
  const [, mode, tag, file] = m;
  const to = `http://127.0.0.1:${files.address().port}/objects/${mode}/${tag}/${file}?token=signed-for-one-download`;
  return res.writeHead(302, { Location: to }).end();
});
files.listen(0, '127.0.0.1', () =>
  server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`)),
);
