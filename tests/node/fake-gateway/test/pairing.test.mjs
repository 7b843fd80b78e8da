// Start-up, the ready line, pairing and the request record of the fake gateway.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { curl, deviceKey, openssl, pairDevice, pairRequest, startGateway } from './helpers.mjs';

// SPKI fingerprint of the certificate that a TLS client is shown, all through openssl.
async function presentedFingerprint(address) {
  const shown = await openssl(['s_client', '-connect', address, '-showcerts'], '');
  const pub = await openssl(['x509', '-pubkey', '-noout'], shown);
  const der = await openssl(['pkey', '-pubin', '-outform', 'DER'], pub);
  return crypto.createHash('sha256').update(der).digest().subarray(0, 16).toString('hex');
}

describe('start-up', () => {
  test('prints one ready line naming the address, the pin of the presented key, a code and the control', async () => {
    const g = await startGateway();
    try {
      assert.deepEqual(Object.keys(g.ready), ['address', 'fingerprint', 'pairing_code', 'control']);
      assert.match(g.ready.address, /^127\.0\.0\.1:\d+$/);
      assert.match(g.ready.fingerprint, /^[0-9a-f]{32}$/);
      assert.match(g.ready.pairing_code, /^[0-9A-HJKMNP-TV-Z]{9}$/);
      assert.match(g.ready.control, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.equal(await presentedFingerprint(g.ready.address), g.ready.fingerprint);
      const ca = await fs.readFile(path.join(g.dir, 'ca.crt'));
      const text = (await openssl(['x509', '-noout', '-text'], ca)).toString();
      assert.match(text, /CA:TRUE/);
      assert.match(text, /Certificate Sign/);
      await pairDevice(g);
    } finally {
      await g.stop();
    }
    assert.equal(g.stdoutLines.length, 1, 'nothing but the ready line on standard output');
  });

  test('ends with its standard input and on SIGTERM', async () => {
    const a = await startGateway();
    let b;
    try {
      a.child.stdin.end();
      assert.deepEqual(await a.exited, { code: 0, signal: null });
      b = await startGateway();
      b.child.kill('SIGTERM');
      const { code, signal } = await b.exited;
      assert.ok(code === 0 || signal === 'SIGTERM');
    } finally {
      await Promise.all([a.stop(), b?.stop()]);
    }
  });

  test('refuses a command line without a folder', async () => {
    await assert.rejects(startGateway(['--dir']), /exited \(2\)/);
  });
});

describe('pairing', () => {
  let g;
  before(async () => { g = await startGateway(); });
  after(() => g.stop());

  test('a valid code gets a device certificate for the sent key, issued by the CA for client use', async () => {
    const device = await deviceKey(g.dir, 'valid');
    const res = await curl(`https://${g.ready.address}/v1/pair`, { data: pairRequest(g.ready.pairing_code, device.pub) });
    assert.equal(res.status, 200, res.body);
    const answer = res.json;
    assert.deepEqual(Object.keys(answer), ['server_fingerprint', 'ca_pem', 'device_cert_pem', 'device_key_pem']);
    assert.equal(answer.server_fingerprint, g.ready.fingerprint);
    assert.equal(typeof answer.device_key_pem, 'string');
    const caFile = path.join(g.dir, 'answer-ca.pem');
    const certFile = path.join(g.dir, 'answer-device.pem');
    await fs.writeFile(caFile, answer.ca_pem);
    await fs.writeFile(certFile, answer.device_cert_pem);
    const verified = await openssl(['verify', '-CAfile', caFile, '-purpose', 'sslclient', certFile]);
    assert.match(verified.toString(), /OK/);
    const der = await openssl(['x509', '-in', certFile, '-pubkey', '-noout']).then((pub) =>
      openssl(['pkey', '-pubin', '-outform', 'DER'], pub));
    assert.equal(crypto.createHash('sha256').update(der).digest().subarray(0, 16).toString('hex'), device.fingerprint);
  });

  test('codes are single use; unknown and malformed requests are refused with a ChannelError', async () => {
    const device = await deviceKey(g.dir, 'refused');
    const fresh = (await g.control('POST', '/codes')).body.pairing_code;
    assert.match(fresh, /^[0-9A-HJKMNP-TV-Z]{9}$/);
    const first = await curl(`https://${g.ready.address}/v1/pair`, { data: pairRequest(fresh, device.pub) });
    assert.equal(first.status, 200, first.body);
    const privatePem = await fs.readFile(device.keyFile, 'utf8');
    const cases = [
      { what: 'used code', body: pairRequest(fresh, device.pub), status: 403, error: 'the pairing code has already been used' },
      { what: 'unknown code', body: pairRequest('ZZZZZZZZZ', device.pub), status: 403, error: 'the pairing code is not valid' },
      { what: 'lower-case code', body: pairRequest((await g.control('POST', '/codes')).body.pairing_code.toLowerCase(), device.pub),
        status: 403, error: 'the pairing code is not valid' },
      { what: 'not JSON', body: '{"code":', status: 400, error: 'the pairing request is not JSON' },
      { what: 'no device', body: JSON.stringify({ code: fresh }), status: 400, error: 'the pairing request is malformed' },
      { what: 'private key', body: pairRequest((await g.control('POST', '/codes')).body.pairing_code, privatePem),
        status: 400, error: 'the device public key is not a readable PUBLIC KEY PEM' },
    ];
    for (const c of cases) {
      const res = await curl(`https://${g.ready.address}/v1/pair`, { data: c.body });
      assert.equal(res.status, c.status, c.what);
      assert.deepEqual(res.json, { error: c.error }, c.what);
    }
  });

  test('a key refused for its form leaves the code usable', async () => {
    const code = (await g.control('POST', '/codes')).body.pairing_code;
    const bad = await curl(`https://${g.ready.address}/v1/pair`,
      { data: pairRequest(code, '-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n') });
    assert.equal(bad.status, 400);
    await pairDevice(g, 'after-refusal', code);
  });
});

describe('request record', () => {
  test('keeps every request as sent, in order, until reset', async () => {
    const g = await startGateway();
    try {
      const body = pairRequest('ZZZZZZZZZ', 'x');
      await curl(`https://${g.ready.address}/v1/pair`, { data: body });
      await curl(`https://${g.ready.address}/v1/nowhere?x=1`, { data: '{}' });
      const seen = (await g.control('GET', '/requests')).body;
      assert.equal(seen.length, 2);
      assert.deepEqual(Object.keys(seen[0]), ['route', 'method', 'path', 'headers', 'body', 'client_fingerprint']);
      assert.equal(seen[0].route, '/v1/pair');
      assert.equal(seen[0].method, 'POST');
      assert.equal(seen[0].body, body);
      assert.equal(seen[0].headers['content-type'], 'application/json');
      assert.equal(seen[0].client_fingerprint, null);
      assert.deepEqual([seen[1].route, seen[1].path], ['/v1/nowhere', '/v1/nowhere?x=1']);
      assert.equal((await g.control('POST', '/reset')).status, 200);
      assert.deepEqual((await g.control('GET', '/requests')).body, []);
    } finally {
      await g.stop();
    }
  });

  test('keeps only the newest entries past its limit', async () => {
    const g = await startGateway(['--record-limit', '3']);
    try {
      for (let i = 0; i < 5; i++) await curl(`https://${g.ready.address}/v1/nowhere/${i}`, { data: '{}' });
      const seen = (await g.control('GET', '/requests')).body;
      assert.deepEqual(seen.map((r) => r.path), ['/v1/nowhere/2', '/v1/nowhere/3', '/v1/nowhere/4']);
      assert.equal((await g.control('GET', '/stats')).body.requests_total, 5);
    } finally {
      await g.stop();
    }
  });
});
