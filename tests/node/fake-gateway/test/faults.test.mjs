// Every scripted fault, as tables: what a client sees while it is in force.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { connect, curl, deviceKey, nextMessage, openssl, pairDevice, pairRequest, refusal, serverCertificate,
  spkiFingerprintOf, startGateway } from './helpers.mjs';

let g;
let device;
let caFile;
before(async () => {
  g = await startGateway();
  device = await pairDevice(g);
  caFile = path.join(g.dir, 'ca.crt');
});
after(() => g.stop());

const fault = async (spec) => {
  const res = await g.control('POST', '/fault', spec);
  assert.equal(res.status, 200, JSON.stringify(res.body));
};
const mtls = (route, data) => curl(`https://${g.ready.address}${route}`, { data, cert: device.certFile, key: device.keyFile });
const status = () => mtls('/v1/workspace', '{"method":"Status"}');
const hop = (method, p, body = null) => mtls('/v1/policy', JSON.stringify({ method, path: p, body }));

async function verifies(certPem, ca) {
  const file = path.join(g.dir, `check-${Math.random().toString(16).slice(2)}.pem`);
  await fs.writeFile(file, certPem);
  try {
    await openssl(['verify', '-CAfile', ca, file]);
    return true;
  } catch {
    return false;
  }
}

describe('TLS faults', () => {
  const cases = [
    { name: 'wrong-server-key', pinMatches: false, chainsToCa: true },
    { name: 'other-ca', pinMatches: true, chainsToCa: false },
    { name: 'none', pinMatches: true, chainsToCa: true },
  ];
  for (const c of cases) {
    test(`${c.name}: the pin ${c.pinMatches ? 'matches' : 'differs'}, the chain ${c.chainsToCa ? 'holds' : 'fails'}`, async () => {
      await fault({ name: c.name });
      const cert = await serverCertificate(g);
      assert.equal(spkiFingerprintOf(cert) === g.ready.fingerprint, c.pinMatches);
      assert.equal(await verifies(cert.toString(), caFile), c.chainsToCa);
      if (c.name === 'other-ca') assert.ok(await verifies(cert.toString(), path.join(g.dir, 'other-ca.crt')));
    });
  }
});

describe('pairing faults', () => {
  const pairWith = async (name) => {
    const key = await deviceKey(g.dir, name);
    const code = (await g.control('POST', '/codes')).body.pairing_code;
    const res = await curl(`https://${g.ready.address}/v1/pair`, { data: pairRequest(code, key.pub) });
    assert.equal(res.status, 200, res.body);
    const certFile = path.join(g.dir, `${name}.crt`);
    await fs.writeFile(certFile, res.json.device_cert_pem);
    const eku = (await openssl(['x509', '-in', certFile, '-noout', '-ext', 'extendedKeyUsage'])).toString();
    return { key, certFile, eku, certKey: new crypto.X509Certificate(await fs.readFile(certFile)) };
  };

  test('cert-for-other-key: the certificate carries a key other than the one sent', async () => {
    await fault({ name: 'cert-for-other-key' });
    const { key, certKey } = await pairWith('other-key');
    assert.notEqual(spkiFingerprintOf(certKey), key.fingerprint);
    assert.ok(await verifies(certKey.toString(), caFile));
  });

  test('device-cert-server-auth-only: the certificate is for server use only and mutual TLS refuses it', async () => {
    await fault({ name: 'device-cert-server-auth-only' });
    const { key, certFile, eku, certKey } = await pairWith('server-only');
    assert.equal(spkiFingerprintOf(certKey), key.fingerprint);
    assert.match(eku, /TLS Web Server Authentication/);
    assert.doesNotMatch(eku, /Client/);
    await fault({ name: 'none' });
    const res = await curl(`https://${g.ready.address}/v1/workspace`, { data: '{"method":"Status"}', cert: certFile, key: key.keyFile });
    assert.equal(res.status, 403);
  });
});

describe('answer faults', () => {
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  const cases = [
    { fault: { name: 'status', status: 403, body: '{"error":"device revoked"}' },
      check: (r) => assert.deepEqual([r.status, r.json], [403, { error: 'device revoked' }]) },
    { fault: { name: 'status', status: 403 }, check: (r) => assert.deepEqual([r.status, r.raw.length], [403, 0]) },
    { fault: { name: 'status', status: 500, body: 'plain words' },
      check: (r) => assert.deepEqual([r.status, r.body], [500, 'plain words']) },
    { fault: { name: 'status', status: 502, body_base64: Buffer.from('{"error":"\xff"}', 'latin1').toString('base64') },
      check: (r) => assert.ok(r.raw.equals(Buffer.from('{"error":"\xff"}', 'latin1'))) },
    { fault: { name: 'body-size', bytes: 4194304 }, check: (r) => {
      assert.deepEqual([r.status, r.raw.length], [200, 4194304]);
      assert.equal(JSON.parse(r.body).ok, true);
    } },
    { fault: { name: 'body-size', bytes: 4194305 }, check: (r) => assert.deepEqual([r.status, r.raw.length], [200, 4194305]) },
    { fault: { name: 'body-size', bytes: 4194305, status: 403 }, check: (r) => assert.deepEqual([r.status, r.raw.length], [403, 4194305]) },
    { fault: { name: 'non-utf8' }, check: (r) => {
      assert.equal(r.status, 200);
      assert.throws(() => utf8.decode(r.raw));
    } },
    { fault: { name: 'redirect', location: 'http://127.0.0.1:9/v1/workspace' },
      check: (r) => assert.deepEqual([r.status, r.headers.location], [302, 'http://127.0.0.1:9/v1/workspace']) },
    // curl: empty reply from server, or a reset when the close overtakes it.
    { fault: { name: 'close' }, check: (r) => assert.ok([52, 56].includes(r.exit), `curl exit ${r.exit}`) },
    { fault: { name: 'stall-body', ms: 0 }, check: (r) => assert.deepEqual([r.status, r.json.ok], [200, true]) },
  ];
  for (const c of cases) {
    test(JSON.stringify(c.fault), async () => {
      await fault(c.fault);
      const res = await curl(`https://${g.ready.address}/v1/workspace`, {
        data: '{"method":"Status"}', cert: device.certFile, key: device.keyFile, extra: ['-D', path.join(g.dir, 'head.txt')],
      });
      const head = await fs.readFile(path.join(g.dir, 'head.txt'), 'latin1').catch(() => '');
      res.headers = Object.fromEntries(head.split('\r\n').filter((l) => l.includes(':'))
        .map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
      c.check(res);
      await fault({ name: 'none' });
    });
  }

  test('stall-body sends the head and holds the body back', async () => {
    await fault({ name: 'stall-body', ms: 3600000 });
    const [cert, key] = await Promise.all([fs.readFile(device.certFile), fs.readFile(device.keyFile)]);
    const req = https.request(`https://${g.ready.address}/v1/workspace`,
      { method: 'POST', cert, key, rejectUnauthorized: false, agent: false });
    req.end('{"method":"Status"}');
    const [res] = await once(req, 'response');
    assert.equal(res.statusCode, 200);
    let got = 0;
    res.on('data', (chunk) => { got += chunk.length; });
    res.on('error', () => {});
    // A later request through the control port is answered while the body still waits.
    await g.control('GET', '/stats');
    assert.equal(got, 0);
    req.destroy();
    await fault({ name: 'none' });
  });

  test('POST /release sends a held body at once, and only the held ones', async () => {
    await fault({ name: 'stall-body', ms: 3600000, times: 1 });
    const [cert, key] = await Promise.all([fs.readFile(device.certFile), fs.readFile(device.keyFile)]);
    const req = https.request(`https://${g.ready.address}/v1/workspace`,
      { method: 'POST', cert, key, rejectUnauthorized: false, agent: false });
    req.end('{"method":"Status"}');
    const [res] = await once(req, 'response');
    const body = [];
    res.on('data', (chunk) => body.push(chunk));
    const ended = once(res, 'end');
    assert.deepEqual((await g.control('POST', '/release', {})).body, { released: 1 });
    await ended;
    assert.equal(JSON.parse(Buffer.concat(body).toString()).ok, true);
    assert.deepEqual((await g.control('POST', '/release', {})).body, { released: 0 });
  });
});

describe('fault filters', () => {
  test('a route, a policy path and a method narrow a fault; times ends it', async () => {
    await fault({ name: 'status', status: 500, body: '{"error":"defaults are down"}', route: '/workspace-defaults/', method: 'POST' });
    assert.equal((await hop('POST', '/workspace-defaults/a', { decision: 'allow' })).status, 500);
    assert.equal((await hop('DELETE', '/workspace-defaults/a')).status, 200);
    assert.equal((await hop('GET', '/requests')).status, 200);
    assert.equal((await status()).status, 200);

    await fault({ name: 'status', status: 503, route: '/v1/workspace', method: 'CreateWorkspace' });
    assert.equal((await mtls('/v1/workspace', '{"method":"CreateWorkspace","image_id":"demo-agent","egress_policy":"deny"}')).status, 503);
    assert.equal((await status()).status, 200);
    assert.equal((await hop('POST', '/workspace-defaults/a', { decision: 'allow' })).status, 200);

    await fault({ name: 'status', status: 500, route: '/v1/policy', times: 2 });
    assert.equal((await hop('GET', '/requests')).status, 500);
    assert.equal((await hop('GET', '/audit')).status, 500);
    assert.equal((await hop('GET', '/requests')).status, 200);
    assert.deepEqual((await g.control('GET', '/fault')).body, { name: 'none' });

    // With "after" the request takes effect before its connection is closed.
    await fault({ name: 'close', after: true, route: '/workspace-allowlists/', method: 'POST' });
    assert.ok([52, 56].includes((await hop('POST', '/workspace-allowlists/a', { destinations: ['x.example'] })).exit));
    assert.deepEqual((await g.control('GET', '/world')).body.allowlists.a, ['x.example']);

    await fault({ name: 'close', route: '/v1/pair' });
    assert.equal((await status()).status, 200);
    assert.ok([52, 56].includes((await curl(`https://${g.ready.address}/v1/pair`, { data: '{}' })).exit));
    await fault({ name: 'none' });
  });

  test('bad fault specifications are refused and change nothing', async () => {
    await fault({ name: 'status', status: 418 });
    const cases = [
      [{ name: 'no-such-fault' }, 'unknown fault "no-such-fault"'],
      [{}, 'unknown fault undefined'],
      [[], 'a fault is a JSON object'],
      [{ name: 'status', status: 42 }, '"status" must be an HTTP status from 200 to 599'],
      [{ name: 'body-size' }, '"bytes" must be a byte count up to 64 MiB'],
      [{ name: 'stall-body', ms: -1 }, '"ms" must be a number of milliseconds'],
      [{ name: 'redirect' }, '"location" must be a text'],
      [{ name: 'tunnel-close-after', messages: 'two' }, '"messages" must be a count'],
      [{ name: 'close', route: 'v1/pair' }, '"route" must be a path beginning with "/"'],
      [{ name: 'close', times: 0 }, '"times" must be a positive integer'],
      [{ name: 'close', after: 1 }, '"after" must be true or false'],
    ];
    for (const [spec, error] of cases) {
      const res = await g.control('POST', '/fault', spec);
      assert.deepEqual([res.status, res.body], [400, { error }], JSON.stringify(spec));
    }
    assert.equal((await status()).status, 418);
    assert.equal((await g.control('POST', '/reset')).status, 200);
    assert.equal((await status()).status, 200);
  });
});

describe('tunnel faults', () => {
  const terminal = () => connect(g, device, '/v1/tunnel/alpha/terminal');
  const cases = [
    { fault: { name: 'tunnel-refuse' }, check: async (ws) => assert.equal((await refusal(ws)).status, 403) },
    { fault: { name: 'tunnel-refuse', status: 404, body: '{"error":"workspace not found"}' }, check: async (ws) =>
      assert.deepEqual(await refusal(ws), { status: 404, body: '{"error":"workspace not found"}' }) },
    { fault: { name: 'status', status: 503, route: '/v1/tunnel' }, check: async (ws) => assert.equal((await refusal(ws)).status, 503) },
    { fault: { name: 'tunnel-bad-accept' }, check: async (ws) => {
      const [err] = await once(ws, 'error');
      assert.match(err.message, /Invalid Sec-WebSocket-Accept header/);
    } },
    { fault: { name: 'close', route: '/v1/tunnel' }, check: async (ws) => {
      const [err] = await once(ws, 'error');
      assert.match(err.message, /socket hang up|ECONNRESET/);
    } },
    { fault: { name: 'tunnel-close-after', messages: 2 }, check: async (ws) => {
      await once(ws, 'open');
      const closed = once(ws, 'close');
      for (const text of ['one', 'two', 'three']) ws.send(text);
      assert.equal((await nextMessage(ws))[0].toString(), 'one');
      assert.equal((await nextMessage(ws))[0].toString(), 'two');
      const [code, reason] = await closed;
      assert.deepEqual([code, reason.toString()], [1000, 'closing after 2 messages']);
    } },
    { fault: { name: 'tunnel-close-after', messages: 1, abrupt: true }, check: async (ws) => {
      await once(ws, 'open');
      ws.send('only');
      const [code] = await once(ws, 'close');
      assert.equal(code, 1006);
    } },
  ];
  for (const c of cases) {
    test(JSON.stringify(c.fault), async () => {
      await fault(c.fault);
      const ws = await terminal();
      ws.on('error', () => {});
      await c.check(ws);
      ws.terminate();
      await fault({ name: 'none' });
    });
  }

  test('tunnel-no-answer reads the upgrade and answers nothing', async () => {
    await fault({ name: 'tunnel-no-answer' });
    const [cert, key] = await Promise.all([fs.readFile(device.certFile), fs.readFile(device.keyFile)]);
    const socket = tls.connect({ host: g.host, port: g.port, cert, key, rejectUnauthorized: false });
    await once(socket, 'secureConnect');
    let got = 0;
    socket.on('data', (d) => { got += d.length; });
    socket.write('GET /v1/tunnel/alpha/terminal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
    // The upgrade is recorded once it has been read; still nothing has come back.
    while (!(await g.control('GET', '/requests')).body.some((r) => r.route === '/v1/tunnel' && r.headers['sec-websocket-key'] === 'dGhlIHNhbXBsZSBub25jZQ==')) {
      await new Promise((r) => setImmediate(r));
    }
    await g.control('GET', '/stats');
    assert.equal(got, 0);
    socket.destroy();
    await fault({ name: 'none' });
  });
});
