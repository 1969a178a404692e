// Starts the test peers (the Node relay, the agent simulator, the release
// host, ...) outside Wine for tests that run inside it: a Windows program
// cannot fork a Linux one. Each TCP connection on 127.0.0.1 is one child:
// its first line is {"argv": [...]}, after which the host sends back
// everything the child prints (standard output and error) and closes the
// connection when the child has ended. The client's end of the connection
// closing stops the child's process group (SIGTERM, SIGKILL a second
// later); a line "kill" from the client kills it at once.
//
// Arguments that are Windows paths (C:\..., Z:\...) reach the child as the
// Unix paths Wine maps them to; a Unix path the client joined with
// backslashes gets forward slashes.
//
//   node peerhost.mjs [--port N]   prints "peerhost listening PORT"
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

let port = 0;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--port') port = Number(process.argv[++i]);
}

const prefix = process.env.WINEPREFIX || path.join(process.env.HOME || '/root', '.wine');

function unixPath(arg) {
  const m = /^([A-Za-z]):[\\/](.*)$/.exec(arg);
  if (m) {
    let root;
    try {
      root = fs.realpathSync(path.join(prefix, 'dosdevices', m[1].toLowerCase() + ':'));
    } catch {
      return arg;
    }
    return path.join(root, m[2].replaceAll('\\', '/'));
  }
  if (arg.startsWith('/') && arg.includes('\\') && !/\s/.test(arg)) return arg.replaceAll('\\', '/');
  return arg;
}

const children = new Set();
const server = net.createServer({ allowHalfOpen: true }, (sock) => {
  let buf = '';
  let child = null;
  let ended = false;
  const stop = (signal) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    try { process.kill(-child.pid, signal); } catch { /* gone already */ }
  };
  sock.on('data', (d) => {
    buf += d.toString('utf8');
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).replace(/\r$/, '');
      buf = buf.slice(nl + 1);
      if (!child) {
        let req;
        try {
          req = JSON.parse(line);
        } catch (e) {
          sock.end(`peerhost: bad request: ${e.message}\n`);
          return;
        }
        const argv = (req.argv || []).map(unixPath);
        child = spawn(argv[0], argv.slice(1), { detached: true, stdio: ['ignore', 'pipe', 'pipe'],
                                                  cwd: req.cwd ? unixPath(req.cwd) : undefined });
        child.stdout.on('data', (c) => { if (!sock.destroyed) sock.write(c); });
        child.stderr.on('data', (c) => { if (!sock.destroyed) sock.write(c); });
        child.on('error', (e) => {
          if (!sock.destroyed) sock.end(`peerhost: could not start ${argv[0]}: ${e.message}\n`);
        });
        children.add(child);
        child.on('close', () => {
          children.delete(child);
          if (!sock.destroyed) sock.end();
        });
        if (ended) stop('SIGTERM');
      } else if (line === 'kill') {
        stop('SIGKILL');
      }
    }
  });
  const gone = () => {
    if (ended) return;
    ended = true;
    if (!child) {
      if (!sock.destroyed) sock.end();
      return;
    }
    stop('SIGTERM');
    setTimeout(() => stop('SIGKILL'), 1000).unref();
  };
  sock.on('end', gone);
  sock.on('close', gone);
  sock.on('error', gone);
});

server.listen(port, '127.0.0.1', () => {
  console.log(`peerhost listening ${server.address().port}`);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const c of children) {
      try { process.kill(-c.pid, 'SIGKILL'); } catch { /* gone already */ }
    }
    process.exit(0);
  });
}
