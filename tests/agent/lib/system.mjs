// sys.hello, sys.ping and sys.info: who this machine is, from the real host
// where that is cheap to read, so the numbers look like a machine's.
import os from 'node:os';
import fs from 'node:fs';
import { ProtoError, nowSeconds, omitEmpty, schemaError } from './envelope.mjs';

export const AGENT_VERSION = '0.9.0-sim';

const ARCH = { x64: 'amd64', ia32: '386', arm64: 'arm64', arm: 'arm' };

export function machineFacts(overrides = {}) {
  return {
    hostname: overrides.hostname || os.hostname(),
    os: process.platform === 'win32' ? 'windows' : process.platform,
    arch: ARCH[process.arch] || process.arch,
  };
}

function elevated() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

function readOsRelease() {
  try {
    const text = fs.readFileSync('/etc/os-release', 'utf8');
    const m = text.match(/^PRETTY_NAME="?([^"\n]*)"?$/m);
    return m ? m[1] : '';
  } catch {
    return '';
  }
}

function disks(sandbox) {
  const out = [];
  for (const mount of ['/', sandbox]) {
    try {
      const s = fs.statfsSync(mount);
      if (out.some((d) => d.mount === mount)) continue;
      out.push({ mount, total_bytes: s.blocks * s.bsize, free_bytes: s.bavail * s.bsize });
    } catch {
      // a mount we cannot read is simply not listed
    }
  }
  return out;
}

function interfaces() {
  return Object.entries(os.networkInterfaces()).map(([name, addrs]) => omitEmpty({
    name,
    mac: addrs[0]?.mac && addrs[0].mac !== '00:00:00:00:00:00' ? addrs[0].mac : '',
    addrs: addrs.map((a) => `${a.address}/${a.netmask && a.cidr ? a.cidr.split('/')[1] : ''}`.replace(/\/$/, '')),
    up: true,
  }, ['mac', 'addrs']));
}

export function registerSystem(dispatcher, { startedAt, facts, sandbox, transport, agentUser = null }) {
  const bootTime = () => nowSeconds() - Math.floor(os.uptime());
  dispatcher.addCapability('sys.info');

  dispatcher.handle('sys.hello', async ({ body }) => {
    const min = body.proto_min ?? 1;
    const max = body.proto_max ?? 1;
    if (!Number.isInteger(min) || !Number.isInteger(max)) throw schemaError('sys.hello', 'proto_min/proto_max must be integers');
    if (min > 1 || max < 1) {
      throw new ProtoError('E_VERSION', `no common protocol version in ${min}..${max}`, { detail: { got: max, want: 1 } });
    }
    return {
      type: 'sys.hello.ok',
      body: {
        agent_version: AGENT_VERSION,
        proto: 1,
        capabilities: dispatcher.capabilityNames(),
        hostname: facts.hostname,
        os: facts.os,
        arch: facts.arch,
        elevated: elevated(),
        boot_time: bootTime(),
        agent_started: startedAt,
      },
    };
  });

  dispatcher.handle('sys.ping', async ({ body }) => {
    if (body.nonce !== undefined && typeof body.nonce !== 'string') throw schemaError('sys.ping', 'nonce must be text');
    return { type: 'sys.pong', body: { nonce: body.nonce ?? '', agent_ts: nowSeconds() } };
  });

  dispatcher.handle('sys.info', async () => {
    const cpus = os.cpus();
    const info = {
      hostname: facts.hostname,
      os: facts.os,
      arch: facts.arch,
      os_version: readOsRelease() || `${os.type()} ${os.release()}`,
      os_build: '',
      edition: '',
      installed_on: 0,
      device_id: '',
      kernel: os.release(),
      cpu_model: cpus[0]?.model?.trim() ?? '',
      cpu_mhz: cpus[0]?.speed ?? 0,
      cpu_cores: cpus.length,
      mem_total_bytes: os.totalmem(),
      mem_free_bytes: os.freemem(),
      disks: disks(sandbox),
      interfaces: interfaces(),
      users: [os.userInfo().username],
      agent_user: agentUser ?? os.userInfo().username,
      availability: 'online',
      uptime_sec: Math.floor(os.uptime()),
      boot_time: bootTime(),
      pending_reboot: false,
      elevated: elevated(),
      agent_version: AGENT_VERSION,
      agent_started: startedAt,
      relays: transport.health(),
    };
    return {
      type: 'sys.info.ok',
      body: omitEmpty(info, ['os_build', 'edition', 'installed_on', 'device_id', 'kernel', 'cpu_model',
        'cpu_mhz', 'disks', 'interfaces', 'users', 'agent_user', 'availability', 'relays']),
    };
  });
}
