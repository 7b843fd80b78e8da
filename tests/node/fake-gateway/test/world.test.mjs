// Mutual-TLS authorisation, the workspace envelope and the policy hops over a stateful world.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { curl, deviceKey, openssl, pairDevice, startGateway } from './helpers.mjs';

describe('mutual TLS', () => {
  let g;
  let device;
  before(async () => {
    g = await startGateway();
    device = await pairDevice(g);
  });
  after(() => g.stop());

  test('workspace and policy need a device certificate that the gateway issued at pairing', async () => {
    // Another CA's certificate, and one from the gateway's own CA that no pairing issued.
    const stranger = await deviceKey(g.dir, 'stranger');
    const strangerPub = path.join(g.dir, 'stranger.pub');
    await fs.writeFile(strangerPub, stranger.pub);
    const ext = path.join(g.dir, 'device.ext');
    const selfSigned = path.join(g.dir, 'stranger-self.crt');
    await openssl(['req', '-x509', '-new', '-key', stranger.keyFile, '-subj', '/CN=stranger', '-days', '30', '-out', selfSigned]);
    const unpaired = path.join(g.dir, 'stranger-ca.crt');
    await openssl(['x509', '-new', '-force_pubkey', strangerPub, '-subj', '/CN=stranger', '-CA', path.join(g.dir, 'ca.crt'),
      '-CAkey', path.join(g.dir, 'ca.key'), '-days', '30', '-extfile', ext, '-out', unpaired]);
    const cases = [
      { who: 'no certificate', status: 401, error: 'a device certificate is required' },
      { who: 'self-signed', cert: selfSigned, key: stranger.keyFile, status: 403,
        error: 'the device certificate was not issued by this gateway' },
      { who: 'gateway CA, never paired', cert: unpaired, key: stranger.keyFile, status: 403,
        error: 'the device certificate was not issued by this gateway' },
      { who: 'paired device', cert: device.certFile, key: device.keyFile, status: 200 },
    ];
    for (const route of ['/v1/workspace', '/v1/policy']) {
      const data = route === '/v1/workspace' ? '{"method":"Status"}' : '{"method":"GET","path":"/requests","body":null}';
      for (const c of cases) {
        const res = await curl(`https://${g.ready.address}${route}`, { data, cert: c.cert, key: c.key });
        assert.equal(res.status, c.status, `${route} ${c.who}`);
        if (c.error) assert.deepEqual(res.json, { error: c.error }, `${route} ${c.who}`);
      }
    }
    const seen = (await g.control('GET', '/requests')).body.filter((r) => r.route === '/v1/workspace');
    assert.deepEqual(seen.map((r) => r.client_fingerprint),
      [null, stranger.fingerprint, stranger.fingerprint, device.fingerprint]);
  });
});

describe('workspace and policy', () => {
  let g;
  let device;
  let call;
  before(async () => {
    g = await startGateway();
    device = await pairDevice(g);
    call = async (route, data) => {
      const res = await curl(`https://${g.ready.address}${route}`, { data, cert: device.certFile, key: device.keyFile });
      return { status: res.status, json: res.json };
    };
  });
  after(() => g.stop());

  const workspace = (request) => call('/v1/workspace', typeof request === 'string' ? request : JSON.stringify(request));
  const hop = (method, p, body = null) => call('/v1/policy', JSON.stringify({ method, path: p, body }));

  test('Status through curl answers the world and the record keeps the envelope as sent', async () => {
    await g.control('POST', '/world', { silos: [{ id: 'alpha', status: 'running' }, { id: 'beta' }] });
    const envelope = '{"method":"Status"}';
    const res = await workspace(envelope);
    assert.equal(res.status, 200);
    assert.equal(res.json.ok, true);
    assert.deepEqual(res.json.workspaces.map((s) => [s.id, s.status]), [['alpha', 'running'], ['beta', 'stopped']]);
    assert.equal(Object.keys(res.json.workspaces[0]).length, 16);
    assert.ok(res.json.workspaces[0].terminal_port > 0 && res.json.workspaces[0].viewer_port > 0);
    assert.equal(res.json.workspaces[1].terminal_port, 0);
    const last = (await g.control('GET', '/requests')).body.at(-1);
    assert.deepEqual([last.route, last.body, last.client_fingerprint], ['/v1/workspace', envelope, device.fingerprint]);
  });

  test('the workspace service keeps its silos and secrets across requests', async () => {
    await g.control('POST', '/world', {});
    const steps = [
      [{ method: 'CreateWorkspace', workspace_id: 'gamma', egress_policy: 'allow', image_id: 'demo-agent',
        variables: { MODEL: 'small' }, secrets: { API_KEY: 'k1' } },
      (a) => assert.deepEqual([a.workspace.id, a.workspace.status, a.workspace.secret_names], ['gamma', 'stopped', ['API_KEY']])],
      [{ method: 'CreateWorkspace', egress_policy: 'deny', image_id: 'demo-agent' },
        (a) => assert.equal(a.workspace.id, 'silo-1')],
      [{ method: 'CreateWorkspace', workspace_id: 'gamma', egress_policy: 'deny', image_id: 'demo-agent' },
        (a) => assert.deepEqual(a, { ok: false, error: 'workspace already exists' })],
      [{ method: 'StartWorkspace', workspace_id: 'gamma' },
        (a) => assert.ok(a.workspace.status === 'running' && a.workspace.terminal_port > 0)],
      [{ method: 'UpdateWorkspaceSecrets', workspace_id: 'gamma', secrets: { TOKEN: 't' }, clear_secrets: ['API_KEY'] },
        (a) => assert.deepEqual(a.workspace.secret_names, ['TOKEN'])],
      [{ method: 'StopWorkspace', workspace_id: 'gamma' },
        (a) => assert.deepEqual([a.workspace.status, a.workspace.terminal_port], ['stopped', 0])],
      [{ method: 'RecoverWorkspace', workspace_id: 'gamma' }, (a) => assert.equal(a.workspace.status, 'running')],
      [{ method: 'Status', workspace_id: 'gamma' }, (a) => assert.equal(a.workspace.status, 'running')],
      [{ method: 'DestroyWorkspace', workspace_id: 'silo-1' }, (a) => assert.deepEqual(a, { ok: true })],
      [{ method: 'Status', workspace_id: 'silo-1' }, (a) => assert.deepEqual(a, { ok: false, error: 'workspace not found' })],
      [{ method: 'StartWorkspace', workspace_id: 'nobody' }, (a) => assert.deepEqual(a, { ok: false, error: 'workspace not found' })],
      [{ method: 'ListImages' }, (a) => assert.deepEqual(a.images.map((i) => i.id), ['demo-agent'])],
      [{ method: 'Frobnicate' }, (a) => assert.deepEqual(a, { ok: false, error: 'unknown method Frobnicate' })],
      ['{"method":', (a) => assert.deepEqual(a, { ok: false, error: 'request is not a JSON object' })],
    ];
    for (const [request, check] of steps) {
      const res = await workspace(request);
      assert.equal(res.status, 200);
      check(res.json);
    }
    const world = (await g.control('GET', '/world')).body;
    assert.deepEqual(world.silos.map((s) => s.id), ['gamma']);
    assert.deepEqual(world.secrets, { gamma: { TOKEN: 't' } });
  });

  test('a decision moves a pending request into the history', async () => {
    await g.control('POST', '/world', {
      silos: [{ id: 'alpha', status: 'running' }],
      pending: [
        { request_id: 'r1', request: { workspace_id: 'alpha', destination: 'pypi.org' } },
        { request_id: 'r2', request: { workspace_id: 'alpha', destination: 'example.org', port: 80 } },
      ],
    });
    const listed = await hop('GET', '/requests');
    assert.equal(listed.status, 200);
    assert.deepEqual(listed.json.map((p) => [p.request_id, p.status, p.request.port]), [['r1', 'pending', 443], ['r2', 'pending', 80]]);
    assert.deepEqual(Object.keys(listed.json[0]), ['request_id', 'request', 'status', 'created_at', 'decision', 'expires_at']);
    const decided = await hop('POST', '/requests/r1', { action: 'allow_for', duration_seconds: 60 });
    assert.equal(decided.status, 200);
    assert.deepEqual([decided.json.request_id, decided.json.status, decided.json.decision], ['r1', 'allowed', 'allow']);
    assert.match(decided.json.expires_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.deepEqual((await hop('GET', '/requests')).json.map((p) => p.request_id), ['r2']);
    const audit = await hop('GET', '/audit');
    assert.deepEqual(audit.json.map((e) => [e.action, e.request_id, e.decision]), [['decision', 'r1', 'allow']]);
    assert.deepEqual((await hop('POST', '/requests/r2', { action: 'deny', duration_seconds: 0 })).json.status, 'denied');
    assert.deepEqual((await hop('GET', '/requests')).json, []);
  });

  test('policy refusals come back with the service status and a ChannelError', async () => {
    await g.control('POST', '/world', { pending: [{ request_id: 'r1', request: { workspace_id: 'a' } }] });
    const cases = [
      [['POST', '/requests/nope', { action: 'deny', duration_seconds: 0 }], 404, 'request not found'],
      [['POST', '/requests/r1', { action: 'maybe', duration_seconds: 0 }], 400, 'unknown action'],
      [['POST', '/requests/r1', { action: 'allow_for', duration_seconds: 601 }], 400, 'duration_seconds must be between 1 and 600'],
      [['POST', '/requests/bad_id', { action: 'deny', duration_seconds: 0 }], 400, 'invalid request id'],
      [['POST', '/workspace-defaults/a', { decision: 'maybe' }], 400, 'decision must be "allow" or "pending"'],
      [['POST', '/workspace-allowlists/a', { destinations: [1] }], 400, 'destinations must be a list of texts'],
      [['DELETE', '/workspace-defaults/Bad'], 400, 'invalid silo id'],
      [['GET', '/nowhere'], 404, 'no policy endpoint /nowhere'],
      [['DELETE', '/requests'], 405, 'method not allowed'],
    ];
    for (const [[method, p, body], status, error] of cases) {
      const res = await hop(method, p, body);
      assert.deepEqual([res.status, res.json], [status, { error }], `${method} ${p}`);
    }
    for (const text of ['{"path":"/requests"}', '[]', '{"method":"GET","path":"requests"}']) {
      const res = await call('/v1/policy', text);
      assert.deepEqual([res.status, res.json], [400, { error: 'the policy hop is malformed' }], text);
    }
  });

  test('per-silo defaults and allow lists are kept until deleted', async () => {
    await g.control('POST', '/world', {});
    for (const [method, p, body] of [
      ['POST', '/workspace-defaults/a', { decision: 'pending' }],
      ['POST', '/workspace-defaults/b', { decision: 'allow' }],
      ['POST', '/workspace-allowlists/a', { destinations: ['x.org', 'x.org'] }],
      ['DELETE', '/workspace-defaults/b'],
      ['DELETE', '/workspace-allowlists/never-set'],
    ]) {
      const res = await hop(method, p, body);
      assert.deepEqual([res.status, res.json], [200, {}], `${method} ${p}`);
    }
    const world = (await g.control('GET', '/world')).body;
    assert.deepEqual([world.defaults, world.allowlists], [{ a: 'pending' }, { a: ['x.org', 'x.org'] }]);
  });
});

describe('the world', () => {
  test('is set whole, refused when malformed, and reset to the one given at start', async () => {
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'qv-world-'));
    let g;
    try {
      const file = path.join(dir, 'world.json');
      await fs.writeFile(file, JSON.stringify({ silos: [{ id: 'start', status: 'running' }] }));
      g = await startGateway(['--world', file]);
      const initial = (await g.control('GET', '/world')).body;
      assert.deepEqual(initial.silos.map((s) => s.id), ['start']);
      for (const bad of ['[1]', '{"silos":{}}', '{"silos":[{"status":"running"}]}', '{"silos":[{"id":"a"},{"id":"a"}]}', '{"silos":',
        '{"terminal":"bash"}']) {
        const res = await g.control('POST', '/world', bad);
        assert.equal(res.status, 400, bad);
        assert.equal(typeof res.body.error, 'string');
      }
      assert.equal((await g.control('POST', '/world', { silos: [] })).status, 200);
      assert.deepEqual((await g.control('GET', '/world')).body.silos, []);
      await g.control('POST', '/reset');
      assert.deepEqual((await g.control('GET', '/world')).body, initial);
    } finally {
      await g?.stop();
      await fs.rm(dir, { recursive: true, force: true });
    }
  });

  test('a world file that cannot be read stops the start with a clear line', async () => {
    await assert.rejects(startGateway(['--world', '/nonexistent/world.json']), /exited \(2\)/);
  });
});

describe('requests raised on start', () => {
  let g;
  let call;
  before(async () => {
    g = await startGateway();
    const device = await pairDevice(g);
    call = async (route, data) =>
      (await curl(`https://${g.ready.address}${route}`, { data: JSON.stringify(data), cert: device.certFile, key: device.keyFile })).json;
  });
  after(() => g.stop());
  const start = (id) => call('/v1/workspace', { method: 'StartWorkspace', workspace_id: id });
  const stop = (id) => call('/v1/workspace', { method: 'StopWorkspace', workspace_id: id });
  const pending = async (id) =>
    (await call('/v1/policy', { method: 'GET', path: '/requests', body: null })).filter((p) => p.request.workspace_id === id);

  test('none for a silo that allows by default, by its policy or by the default set for it', async () => {
    await g.control('POST', '/world', {
      silos: [{ id: 'open', egress_policy: 'allow' }, { id: 'set-open' }, { id: 'set-closed', egress_policy: 'allow' }],
      defaults: { 'set-open': 'allow', 'set-closed': 'pending' },
      pending_on_start: true,
    });
    for (const id of ['open', 'set-open', 'set-closed']) await start(id);
    assert.deepEqual([(await pending('open')).length, (await pending('set-open')).length, (await pending('set-closed')).length], [0, 0, 1]);
  });

  test('none for a destination on the allow-list or allowed permanently', async () => {
    await g.control('POST', '/world', { silos: [{ id: 'a' }], allowlists: { a: ['registry.npmjs.org:443'] }, pending_on_start: true });
    const asked = [];
    for (let round = 0; round < 3; round++) {
      await start('a');
      const [request] = await pending('a');
      if (request) {
        asked.push(request.request.destination);
        await call('/v1/policy', { method: 'POST', path: `/requests/${request.request_id}`, body: { action: 'allow_permanent' } });
      }
      await stop('a');
    }
    assert.deepEqual(asked, ['pypi.org', 'api.github.com']);
    assert.deepEqual((await g.control('GET', '/world')).body.allowlists.a, ['registry.npmjs.org:443', 'pypi.org', 'api.github.com']);
  });
});

describe('the demo world', () => {
  test('has running and stopped silos of its own, pending requests of a running silo and images', async () => {
    const g = await startGateway(['--world', 'demo']);
    try {
      const device = await pairDevice(g);
      const call = async (route, data) =>
        (await curl(`https://${g.ready.address}${route}`, { data, cert: device.certFile, key: device.keyFile })).json;
      const silos = (await call('/v1/workspace', '{"method":"Status"}')).workspaces;
      // Names apart from the local demo runtime's (alpha, beta), so that a switch shows.
      assert.deepEqual(silos.map((s) => [s.id, s.status]), [['orion', 'running'], ['lyra', 'stopped'], ['vega', 'running']]);
      assert.ok(silos.filter((s) => s.status === 'running').every((s) => s.terminal_port > 0 && s.viewer_port > 0));
      assert.deepEqual((await call('/v1/workspace', '{"method":"ListImages"}')).images.map((i) => i.id),
        ['demo-agent', 'research-agent']);
      const pending = await call('/v1/policy', '{"method":"GET","path":"/requests","body":null}');
      const running = new Set(silos.filter((s) => s.status === 'running').map((s) => s.id));
      assert.ok(pending.length > 0 && pending.every((p) => running.has(p.request.workspace_id)));
      // Starting the stopped silo brings a request of its own.
      await call('/v1/workspace', '{"method":"StartWorkspace","workspace_id":"lyra"}');
      const after = await call('/v1/policy', '{"method":"GET","path":"/requests","body":null}');
      assert.deepEqual(after.slice(pending.length).map((p) => p.request.workspace_id), ['lyra']);
      // A stopped silo keeps no agent status, as no agent runs in it.
      assert.equal(silos.find((s) => s.id === 'orion').agent_status, 'working');
      const stopped = (await call('/v1/workspace', '{"method":"StopWorkspace","workspace_id":"orion"}')).workspace;
      assert.deepEqual([stopped.status, stopped.agent_status, stopped.agent_status_at], ['stopped', null, null]);
      // Its terminals are shells, as the local demo runtime's are.
      assert.equal((await g.control('GET', '/world')).body.terminal, 'shell');
    } finally {
      await g.stop();
    }
  });
});
