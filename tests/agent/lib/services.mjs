// svc.list / svc.control over an in-memory service table, and agent.config
// over an in-memory settings map. Nothing here touches the host.
import { ProtoError, omitEmpty, schemaError } from './envelope.mjs';

export function defaultServices() {
  return [
    { name: 'sshd', display_name: 'OpenBSD Secure Shell server', status: 'running', start_type: 'auto', pid: 811 },
    { name: 'cron', display_name: 'Regular background program processing daemon', status: 'running', start_type: 'auto', pid: 642 },
    { name: 'nginx', display_name: 'A high performance web server', status: 'stopped', start_type: 'manual', pid: 0 },
    { name: 'postgresql', display_name: 'PostgreSQL RDBMS', status: 'running', start_type: 'auto', pid: 1207 },
    { name: 'cups', display_name: 'CUPS Scheduler', status: 'stopped', start_type: 'disabled', pid: 0 },
    { name: 'tindrell-agent', display_name: 'Tindrell agent', status: 'running', start_type: 'auto', pid: process.pid },
  ];
}

// The agent's own service cannot be stopped from the wire: it would cut the
// only way back in.
const SELF = 'tindrell-agent';
const ACTIONS = new Set(['start', 'stop', 'restart']);

export function registerServices(dispatcher, services = defaultServices()) {
  const table = new Map(services.map((s) => [s.name, { ...s }]));
  let nextPid = 3000;
  dispatcher.addCapability('svc.list', 'svc.control');

  const view = (s) => omitEmpty({
    name: s.name, display_name: s.display_name, status: s.status, start_type: s.start_type, pid: s.pid,
  }, ['display_name', 'start_type', 'pid']);

  dispatcher.handle('svc.list', async ({ body }) => {
    if (body.filter !== undefined && typeof body.filter !== 'string') throw schemaError('svc.list', 'filter must be text');
    const f = (body.filter ?? '').toLowerCase();
    const list = [...table.values()]
      .filter((s) => !f || s.name.toLowerCase().includes(f) || (s.display_name ?? '').toLowerCase().includes(f))
      .map(view);
    return { type: 'svc.list.ok', body: { services: list } };
  });

  dispatcher.handle('svc.control', async ({ body }) => {
    if (typeof body.name !== 'string' || body.name === '') throw new ProtoError('E_BAD_REQUEST', 'missing service name');
    if (typeof body.action !== 'string' || !ACTIONS.has(body.action)) {
      throw new ProtoError('E_BAD_REQUEST', `unknown action ${JSON.stringify(body.action ?? '')}`, { detail: { action: body.action ?? '' } });
    }
    const s = table.get(body.name);
    if (!s) throw new ProtoError('E_BAD_REQUEST', `unknown service ${JSON.stringify(body.name)}`, { detail: { name: body.name } });
    if (s.name === SELF && body.action === 'stop') {
      throw new ProtoError('E_DENIED', 'the agent will not stop its own service');
    }
    if (s.start_type === 'disabled' && body.action !== 'stop') {
      throw new ProtoError('E_DENIED', `service ${JSON.stringify(s.name)} is disabled`);
    }
    if (body.action === 'stop') {
      s.status = 'stopped';
      s.pid = 0;
    } else if (body.action === 'start' && s.status !== 'running') {
      s.status = 'running';
      s.pid = nextPid++;
    } else if (body.action === 'restart') {
      s.status = 'running';
      s.pid = s.name === SELF ? s.pid : nextPid++;
    }
    return { type: 'svc.control.ok', body: { name: s.name, status: s.status } };
  });
}

export function defaultSettings(relays) {
  return {
    'update.auto': true,
    'update.channel': 'stable',
    'log.level': 'info',
    relays: [...relays],
    'exec.max_output_bytes': 16777216,
  };
}

// A patch sets each key it names; a null value removes the key.
export function registerConfig(dispatcher, settings) {
  dispatcher.addCapability('agent.config');
  dispatcher.handle('agent.config', async ({ body }) => {
    const patch = body.patch;
    if (patch !== undefined && patch !== null && (typeof patch !== 'object' || Array.isArray(patch))) {
      throw schemaError('agent.config', 'patch must be an object');
    }
    const entries = Object.entries(patch ?? {});
    for (const [k, v] of entries) {
      if (k === 'update.auto' && v !== null && typeof v !== 'boolean') {
        throw new ProtoError('E_BAD_REQUEST', 'update.auto must be true or false', { detail: { key: k } });
      }
    }
    for (const [k, v] of entries) {
      if (v === null) delete settings[k];
      else settings[k] = v;
    }
    return { type: 'agent.config.ok', body: { config: { ...settings } } };
  });
}
