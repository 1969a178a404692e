// Starts a throw-away relay for a test: spawns relay.mjs on a free port and
// resolves once it prints its ready line.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const relayScript = path.join(here, 'relay.mjs');

export function relayDepsMissing() {
  return fs.existsSync(path.join(here, 'node_modules', '@nostr-relay', 'core'))
    ? null
    : `${path.join(here, 'node_modules')} is missing: run "npm ci" in ${here} (scripts/install-deps.sh does it)`;
}

// `args`: more relay.mjs options, e.g. ['--ok-delay', '300'].
export function startRelay({ host = '127.0.0.1', verbose = false, timeoutMs = 30000, args: extra = [] } = {}) {
  const missing = relayDepsMissing();
  if (missing) return Promise.reject(new Error(missing));
  const args = [relayScript, '--port', '0', '--host', host, ...extra];
  if (verbose) args.push('--verbose');
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d.toString();
    if (verbose) process.stderr.write(d);
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`relay did not start within ${timeoutMs} ms: ${stderr}`));
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`relay exited early (code ${code}, signal ${signal}): ${stderr}`));
    });
    child.stdout.on('data', (d) => {
      out += d.toString();
      const m = out.match(/relay listening (ws:\/\/\S+)/);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({
        url: m[1],
        pid: child.pid,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done();
          child.once('exit', () => done());
          child.kill('SIGTERM');
          setTimeout(() => child.kill('SIGKILL'), 3000).unref();
        }),
      });
    });
  });
}
