// Starts the relay and simulator processes a test needs, and stops them.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const agentDir = path.resolve(here, '..', '..');
export const agentScript = path.join(agentDir, 'agent.mjs');
export { startRelay } from '../../../relay/harness.mjs';

export function tempDir(prefix = 'tindrell-agent-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Spawns the simulator and resolves once it prints "agent ready <hex>".
// A sandbox it made itself is removed again by stop().
export function startAgent(relayUrl, { sandbox, args = [], timeoutMs = 20000 } = {}) {
  const ownSandbox = !sandbox;
  if (ownSandbox) sandbox = tempDir();
  const cleanup = () => { if (ownSandbox) fs.rmSync(sandbox, { recursive: true, force: true }); };
  const child = spawn(process.execPath, [agentScript, '--relay', relayUrl, '--sandbox', sandbox, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  const watchers = new Set();
  const check = () => { for (const w of [...watchers]) w(); };
  child.stderr.on('data', (d) => { stderr += d.toString(); check(); });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`agent not ready within ${timeoutMs} ms:\n${stderr}`));
    }, timeoutMs);
    const early = (code) => {
      clearTimeout(timer);
      reject(new Error(`agent exited early with ${code}:\n${stderr}`));
    };
    child.on('exit', early);
    child.stdout.on('data', (d) => {
      stdout += d.toString();
      check();
      const ready = stdout.match(/^agent ready ([0-9a-f]{64})$/m);
      if (!ready) return;
      clearTimeout(timer);
      child.off('exit', early);
      resolve({
        pk: ready[1],
        pid: child.pid,
        stdout: () => stdout,
        stderr: () => stderr,
        // Resolves with the match once the agent's output (stderr by default)
        // holds `re`. What the agent logs reaches us through a pipe, on no
        // schedule tied to its envelopes: never assert on its output at a
        // moment, wait for it.
        waitOutput: (re, { stream = 'stderr', timeoutMs = 15000 } = {}) => new Promise((res, rej) => {
          const text = () => (stream === 'stderr' ? stderr : stdout);
          const w = () => {
            const m = text().match(re);
            if (!m) return;
            watchers.delete(w);
            clearTimeout(timer);
            res(m);
          };
          const timer = setTimeout(() => {
            watchers.delete(w);
            rej(new Error(`no ${re} in the agent's ${stream} within ${timeoutMs} ms:\n${text()}`));
          }, timeoutMs);
          watchers.add(w);
          w();
        }),
        sandbox,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) {
            cleanup();
            return done();
          }
          child.once('exit', () => { cleanup(); done(); });
          child.kill('SIGTERM');
          return undefined;
        }),
      });
    });
  });
}
