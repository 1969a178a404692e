// The simulator answering a client over a real local relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import * as nip19 from 'nostr-tools/nip19';
import { startRelay, startAgent, tempDir } from './support/harness.mjs';
import { TestClient, ulid } from './support/client.mjs';

let relay;
let agent;
let client;
const b64 = (s) => Buffer.from(s).toString('base64');

before(async () => {
  relay = await startRelay();
  agent = await startAgent(relay.url, { args: ['--chunk-bytes', '1000'] });
  client = new TestClient(relay.url);
  await client.connect();
});

after(async () => {
  client?.close();
  await agent?.stop();
  await relay?.stop();
});

test('prints its key as hex and npub', () => {
  const npub = agent.stdout().match(/^agent npub (npub1\w+)$/m)[1];
  assert.equal(nip19.decode(npub).data, agent.pk);
  assert.match(agent.stdout(), new RegExp(`^agent pubkey ${agent.pk}$`, 'm'));
});

test('sys.ping, sys.hello and sys.info round trips', async () => {
  const pong = await client.request(agent.pk, 'sys.ping', { nonce: '0123456789abcdef' });
  assert.equal(pong.type, 'sys.pong');
  assert.equal(pong.body.nonce, '0123456789abcdef');
  assert.ok(Math.abs(pong.body.agent_ts - Date.now() / 1000) < 300);

  const hello = await client.request(agent.pk, 'sys.hello', { client_version: 'test', proto_min: 1, proto_max: 1 });
  assert.equal(hello.type, 'sys.hello.ok');
  assert.equal(hello.body.proto, 1);
  for (const cap of ['sys.info', 'fs.read', 'fs.write', 'fs.stat', 'svc.list', 'svc.control', 'agent.config', 'exec.sh']) {
    assert.ok(hello.body.capabilities.includes(cap), cap);
  }

  const tooNew = await client.request(agent.pk, 'sys.hello', { client_version: 'test', proto_min: 2, proto_max: 3 });
  assert.equal(tooNew.type, 'error');
  assert.equal(tooNew.body.code, 'E_VERSION');

  const info = await client.request(agent.pk, 'sys.info', {});
  assert.equal(info.type, 'sys.info.ok');
  assert.deepEqual(Object.keys(info.body).slice(0, 4), ['hostname', 'os', 'arch', 'os_version']);
  assert.ok(info.body.cpu_cores >= 1);
  assert.ok(info.body.mem_total_bytes > 0);
  assert.equal(info.body.relays[0].url, relay.url);
  assert.equal(info.body.relays[0].connected, true);
});

test('answers follow the wire format: key order, rid, rumor kind, ts near created_at', async () => {
  const req = client.envelope('sys.ping', { nonce: 'aa' });
  await client.publish(agent.pk, req);
  const item = await client.waitFor((it) => it.env.rid === req.id);
  assert.match(item.raw, /^\{"v":1,"id":"[0-9A-HJKMNP-TV-Z]{26}","rid":"[0-9A-Z]{26}","type":"sys.pong","ts":\d+,"body":\{"nonce":"aa","agent_ts":\d+\}\}$/);
  assert.equal(item.kind, 20102);
  assert.equal(item.author, agent.pk);
  assert.ok(Math.abs(item.env.ts - item.createdAt) <= 300);
  assert.deepEqual(item.wrap.tags, [['p', client.pk]]);
  assert.notEqual(item.wrap.pubkey, agent.pk, 'gift wrap is signed by a one-time key');
});

test('exec.run streams multi-chunk binary output back byte-exact, acknowledged', async () => {
  const data = randomBytes(20000); // as base64 it still fits the 32 KB body limit
  const w = await client.request(agent.pk, 'fs.write', { path: 'blob.bin', data: data.toString('base64') });
  assert.equal(w.body.bytes_written, 20000);

  const r = await client.run(agent.pk, { shell: 'sh', command: 'cat blob.bin; printf tail >&2' });
  assert.equal(r.result.type, 'exec.result');
  assert.equal(r.result.body.exit_code, 0);
  assert.equal(r.result.body.signal, null);
  assert.ok(r.stdout.equals(data), 'stdout differs from the file');
  assert.equal(r.stderr.toString(), 'tail');
  assert.equal(r.result.seq, 21, '20 stdout chunks of 1000 bytes and one stderr chunk');
  assert.equal(r.result.body.stdout_bytes, 20000);
  assert.deepEqual(Object.keys(r.result.body),
    ['exit_code', 'signal', 'duration_ms', 'stdout_bytes', 'stderr_bytes', 'truncated', 'timed_out']);
  assert.ok(r.acks.includes(7) && r.acks.includes(20), `acks ${r.acks}`);
});

test('exec.run passes stdin, env and cwd and reports the exit code', async () => {
  fs.mkdirSync(path.join(agent.sandbox, 'sub'), { recursive: true });
  const r = await client.run(agent.pk, {
    shell: 'sh',
    command: 'cat; echo "$GREETING"; basename "$PWD"; echo oops >&2; exit 3',
    cwd: 'sub',
    env: { GREETING: 'hi there' },
    stdin: b64('from stdin\n'),
  });
  assert.equal(r.stdout.toString(), 'from stdin\nhi there\nsub\n');
  assert.equal(r.stderr.toString(), 'oops\n');
  assert.equal(r.result.body.exit_code, 3);
});

test('exec.run with a timeout kills the command and says so', async () => {
  const r = await client.run(agent.pk, { shell: 'sh', command: 'echo started; sleep 20', timeout_ms: 300 });
  assert.equal(r.stdout.toString(), 'started\n');
  assert.equal(r.result.body.timed_out, true);
  assert.equal(r.result.body.signal, 'SIGKILL');
});

test('exec.cancel stops a running command', async () => {
  const r = await client.run(agent.pk, { shell: 'sh', command: 'echo going; sleep 30; echo never' }, { cancelAfterMs: 500 });
  assert.equal(r.stdout.toString(), 'going\n');
  assert.equal(r.result.body.signal, 'SIGTERM');
});

test('exec.run refusals: unknown shell, missing command, a shell this machine lacks', async () => {
  for (const [body, code, message] of [
    [{ shell: 'zsh', command: 'true' }, 'E_BAD_REQUEST', 'unknown shell "zsh"'],
    [{ shell: 'sh' }, 'E_BAD_REQUEST', 'missing command'],
    [{ shell: 'powershell', command: 'dir' }, 'E_BAD_REQUEST', 'shell "powershell" is not available on this machine'],
    [{ shell: 'raw', argv: ['/no/such/program'] }, 'E_EXEC', 'cannot start "/no/such/program": ENOENT'],
  ]) {
    await assert.rejects(client.run(agent.pk, body), (err) => {
      assert.equal(err.proto.code, code);
      assert.equal(err.proto.message, message);
      return true;
    });
  }
});

test('fs requests that leave the sandbox are refused with E_DENIED', async () => {
  const outside = tempDir('tindrell-outside-');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  fs.symlinkSync(outside, path.join(agent.sandbox, 'link-out'));
  fs.symlinkSync(path.join(outside, 'absent.txt'), path.join(agent.sandbox, 'dangling'));
  const paths = ['../escape.txt', 'a/../../escape.txt', '/etc/passwd', path.join(outside, 'secret.txt'),
    'link-out/secret.txt', 'link-out/new.txt', 'dangling'];
  for (const p of paths) {
    for (const [type, body] of [
      ['fs.stat', { path: p }],
      ['fs.read', { path: p }],
      ['fs.write', { path: p, data: b64('x') }],
    ]) {
      const ans = await client.request(agent.pk, type, body);
      assert.equal(ans.type, 'error', `${type} ${p}`);
      assert.equal(ans.body.code, 'E_DENIED', `${type} ${p}`);
      assert.equal(ans.body.retryable, false);
    }
  }
  assert.equal(fs.existsSync(path.join(outside, 'new.txt')), false);
  assert.equal(fs.existsSync(path.join(outside, 'absent.txt')), false);
  fs.rmSync(outside, { recursive: true, force: true });
  // An absolute path inside the sandbox is fine.
  const inside = await client.request(agent.pk, 'fs.stat', { path: path.join(agent.sandbox, 'blob.bin') });
  assert.equal(inside.type, 'fs.stat.ok');
});

test('fs.write, fs.read and fs.stat inside the sandbox', async () => {
  const w = await client.request(agent.pk, 'fs.write', { path: 'notes.txt', data: b64('hello '), mode: '0600', atomic: true });
  assert.deepEqual(w.body, { path: 'notes.txt', bytes_written: 6 });
  await client.request(agent.pk, 'fs.write', { path: 'notes.txt', data: b64('world'), append: true });

  const st = await client.request(agent.pk, 'fs.stat', { path: 'notes.txt' });
  assert.deepEqual({ ...st.body, mod_time: 0 },
    { path: 'notes.txt', exists: true, size: 11, mode: '-rw-------', is_dir: false, mod_time: 0 });
  const missing = await client.request(agent.pk, 'fs.stat', { path: 'nope.txt' });
  assert.equal(missing.body.exists, false);

  const part = await client.request(agent.pk, 'fs.read', { path: 'notes.txt', offset: 6, max_bytes: 3 });
  assert.equal(Buffer.from(part.body.data, 'base64').toString(), 'wor');
  assert.equal(part.body.size, 11);
  assert.equal(part.body.truncated, true);
  const rest = await client.request(agent.pk, 'fs.read', { path: 'notes.txt', offset: 9 });
  assert.equal(Buffer.from(rest.body.data, 'base64').toString(), 'ld');
  assert.equal('truncated' in rest.body, false);

  // A large file comes back in pieces that fit the 32 KB body limit; the
  // reader loops over offsets until it is no longer truncated.
  const bigData = randomBytes(100000);
  fs.writeFileSync(path.join(agent.sandbox, 'big.bin'), bigData);
  const pieces = [];
  for (let offset = 0, more = true; more;) {
    const piece = await client.request(agent.pk, 'fs.read', { path: 'big.bin', offset, max_bytes: 1048576 });
    assert.ok(JSON.stringify(piece.body).length <= 32768);
    assert.equal(piece.body.size, 100000);
    const got = Buffer.from(piece.body.data, 'base64');
    assert.ok(got.length > 0);
    pieces.push(got);
    offset += got.length;
    more = piece.body.truncated === true;
  }
  assert.ok(pieces.length > 1);
  assert.ok(Buffer.concat(pieces).equals(bigData));

  for (const [body, code] of [
    [{ path: 'nope.txt' }, 'E_IO'],
    [{ path: 'sub' }, 'E_IO'],
    [{ path: 'notes.txt', offset: -1 }, 'E_BAD_REQUEST'],
  ]) {
    const ans = await client.request(agent.pk, 'fs.read', body);
    assert.equal(ans.body.code, code, JSON.stringify(body));
  }
  const tooBig = await client.request(agent.pk, 'fs.write', { path: 'huge.bin', data: randomBytes(30000).toString('base64') });
  assert.equal(tooBig.body.code, 'E_BAD_REQUEST');
  assert.equal(tooBig.body.message, 'body exceeds 32 KB');
  const badData = await client.request(agent.pk, 'fs.write', { path: 'x.txt', data: 'not base64!' });
  assert.equal(badData.body.code, 'E_BAD_REQUEST');
});

test('a re-sent request is served once and answered again with the same envelope', async () => {
  const id = ulid();
  const first = await client.request(agent.pk, 'fs.write', { path: 'once.txt', data: b64('x'), append: true }, { id });
  // Same id, new ts: what the client does after 20 s without an answer.
  const again = client.envelope('fs.write', { path: 'once.txt', data: b64('x'), append: true }, { id, ts: Math.floor(Date.now() / 1000) + 1 });
  await client.publish(agent.pk, again);
  await client.waitFor(() => client.inbox.filter((it) => it.env.id === first.id).length === 2, 10000, 're-answer');
  assert.equal(fs.readFileSync(path.join(agent.sandbox, 'once.txt'), 'utf8'), 'x');
});

test('a re-sent exec.run is answered again without running the command twice', async () => {
  const id = ulid();
  const body = { shell: 'sh', command: 'echo run >> runs.txt; echo done' };
  const now = Math.floor(Date.now() / 1000);
  await client.publish(agent.pk, client.envelope('exec.run', body, { id, ts: now }));
  await client.waitFor((it) => it.env.rid === id && it.env.type === 'exec.result', 10000, 'first result');
  await client.publish(agent.pk, client.envelope('exec.run', body, { id, ts: now + 1 }));
  await client.waitFor(() => client.inbox.filter((it) => it.env.rid === id && it.env.type === 'exec.result').length >= 2,
    10000, 'result again');
  assert.equal(fs.readFileSync(path.join(agent.sandbox, 'runs.txt'), 'utf8'), 'run\n');
});

test('services and settings', async () => {
  const all = await client.request(agent.pk, 'svc.list', {});
  assert.ok(all.body.services.length >= 5);
  const ssh = await client.request(agent.pk, 'svc.list', { filter: 'SSH' });
  assert.deepEqual(ssh.body.services.map((s) => s.name), ['sshd']);

  const started = await client.request(agent.pk, 'svc.control', { name: 'nginx', action: 'start' });
  assert.deepEqual(started.body, { name: 'nginx', status: 'running' });
  const after = await client.request(agent.pk, 'svc.list', { filter: 'nginx' });
  assert.equal(after.body.services[0].status, 'running');
  assert.ok(after.body.services[0].pid > 0);

  for (const [body, code] of [
    [{ name: 'tindrell-agent', action: 'stop' }, 'E_DENIED'],
    [{ name: 'nosuch', action: 'start' }, 'E_BAD_REQUEST'],
    [{ name: 'sshd', action: 'explode' }, 'E_BAD_REQUEST'],
  ]) {
    const ans = await client.request(agent.pk, 'svc.control', body);
    assert.equal(ans.body.code, code, JSON.stringify(body));
  }

  const cfg = await client.request(agent.pk, 'agent.config', {});
  assert.equal(cfg.body.config['update.auto'], true);
  const patched = await client.request(agent.pk, 'agent.config', { patch: { 'update.auto': false, 'log.level': null } });
  assert.equal(patched.body.config['update.auto'], false);
  assert.equal('log.level' in patched.body.config, false);
  const bad = await client.request(agent.pk, 'agent.config', { patch: { 'update.auto': 'yes' } });
  assert.equal(bad.body.code, 'E_BAD_REQUEST');
});

test('malformed requests get protocol errors', async () => {
  const unknown = await client.request(agent.pk, 'sys.bogus', {});
  assert.equal(unknown.body.code, 'E_UNKNOWN_METHOD');
  const notImplemented = await client.request(agent.pk, 'agent.restart', {});
  assert.equal(notImplemented.body.code, 'E_UNKNOWN_METHOD');
  const notObject = await client.request(agent.pk, 'fs.stat', [1, 2]);
  assert.equal(notObject.body.code, 'E_BAD_REQUEST');
  assert.equal(notObject.body.message, 'body is not a JSON object');
});

test('stale and mis-kinded envelopes are ignored', async () => {
  const stale = client.envelope('sys.ping', { nonce: 'old' }, { ts: Math.floor(Date.now() / 1000) - 400 });
  await client.publish(agent.pk, stale);
  const wrongKind = client.envelope('sys.ping', { nonce: 'kind' });
  await client.publish(agent.pk, wrongKind, 20102);
  // A fresh ping sent afterwards is answered; the two before it never are.
  await client.request(agent.pk, 'sys.ping', { nonce: 'fresh' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(client.inbox.some((it) => it.env.rid === stale.id || it.env.rid === wrongKind.id), false);
});

test('--keys 3 answers as three machines, each under its own key, listed in --keys-file', async () => {
  const dir = tempDir('tindrell-keys-');
  const keysFile = path.join(dir, 'keys.txt');
  const fleet = await startAgent(relay.url, { args: ['--keys', '3', '--keys-file', keysFile] });
  try {
    const pks = fs.readFileSync(keysFile, 'utf8').split('\n').filter(Boolean);
    assert.equal(new Set(pks).size, 3);
    assert.equal(fleet.pk, pks[0]);
    await fleet.waitOutput(new RegExp(`^agent ready ${pks[2]}$`, 'm'), { stream: 'stdout' });
    assert.deepEqual([...fleet.stdout().matchAll(/^agent pubkey ([0-9a-f]{64})$/gm)].map((m) => m[1]), pks);
    for (const pk of pks) {
      // request() takes only an answer sealed by `pk` itself.
      const pong = await client.request(pk, 'sys.ping', { nonce: pk.slice(0, 16) });
      assert.equal(pong.type, 'sys.pong');
      assert.equal(pong.body.nonce, pk.slice(0, 16));
    }
  } finally {
    await fleet.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
