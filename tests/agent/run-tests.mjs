#!/usr/bin/env node
// Runs the Node tests of the relay and the simulator, after checking that
// their npm dependencies are installed.
//   node run-tests.mjs [NAME...]   NAME = relay | agent | faults | pairing | mux | tunnel (default: all)
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const needs = [
  [here, 'nostr-tools'],
  [here, '@roamhq/wrtc'],
  [path.resolve(here, '..', 'relay'), '@nostr-relay/core'],
];
let missing = false;
for (const [dir, pkg] of needs) {
  if (!fs.existsSync(path.join(dir, 'node_modules', pkg))) {
    process.stderr.write(`run-tests: ${path.join(dir, 'node_modules')} is missing (no ${pkg}): run "npm ci" in ${dir}, or scripts/install-deps.sh\n`);
    missing = true;
  }
}
if (missing) process.exit(1);

const names = process.argv.slice(2);
const files = (names.length ? names.map((n) => `${n}.test.mjs`) : fs.readdirSync(path.join(here, 'test')).filter((f) => f.endsWith('.test.mjs')))
  .map((f) => path.join(here, 'test', f));
for (const f of files) {
  if (!fs.existsSync(f)) {
    process.stderr.write(`run-tests: no such test file ${f}\n`);
    process.exit(1);
  }
}
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', ...files], { stdio: 'inherit', cwd: here });
process.exit(r.status ?? 1);
