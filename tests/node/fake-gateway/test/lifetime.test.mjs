// Over a long life the gateway holds nothing for a connection that has gone.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import https from 'node:https';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { connect, curl, nextMessage, pairDevice, startGateway } from './helpers.mjs';

test('connections, stalled answers and tunnels are released when their clients go', async () => {
  const g = await startGateway(['--record-limit', '50']);
  try {
    const device = await pairDevice(g);
    const [cert, key] = await Promise.all([fs.readFile(device.certFile), fs.readFile(device.keyFile)]);
    const keepAlive = new https.Agent({ keepAlive: true, maxSockets: 4 });
    const request = (agent) => new Promise((resolve, reject) => {
      const req = https.request(`https://${g.ready.address}/v1/workspace`,
        { method: 'POST', cert, key, rejectUnauthorized: false, agent }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        });
      req.on('error', reject);
      req.end('{"method":"Status"}');
    });
    const statuses = [];
    for (let i = 0; i < 300; i++) statuses.push(await request(i % 2 ? keepAlive : false));
    assert.ok(statuses.every((s) => s === 200));
    keepAlive.destroy();

    // A stalled answer whose client leaves, and tunnels closed from the client's side.
    await g.control('POST', '/fault', { name: 'stall-body', ms: 3600000, times: 1 });
    const stalled = https.request(`https://${g.ready.address}/v1/workspace`,
      { method: 'POST', cert, key, rejectUnauthorized: false, agent: false });
    stalled.on('error', () => {});
    stalled.end('{"method":"Status"}');
    await once(stalled, 'response');
    stalled.destroy();
    for (let i = 0; i < 20; i++) {
      const ws = await connect(g, device, '/v1/tunnel/alpha/viewer');
      await nextMessage(ws);
      ws.terminate();
    }

    let stats;
    do stats = (await g.control('GET', '/stats')).body;
    while (stats.connections_open !== 0 || stats.tunnels_open !== 0);
    assert.equal(stats.tunnels_total, 20);
    assert.ok(stats.connections_total >= 170);
    assert.equal((await g.control('GET', '/requests')).body.length, 50);
  } finally {
    await g.stop();
  }
});

// A demo that is opened again on its kept folder finds the desktop still paired.
test('with --persist a run on the folder of an earlier one keeps its key, its CA and the devices it paired', { timeout: 120000 }, async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'qv-gateway-persist-'));
  const kept = await fs.mkdtemp(path.join(os.tmpdir(), 'qv-gateway-device-'));
  const status = (g, device) =>
    curl(`https://${g.ready.address}/v1/workspace`, { data: '{"method":"Status"}', cert: device.certFile, key: device.keyFile });
  try {
    const first = await startGateway(['--dir', dir, '--persist']);
    let device;
    try {
      const paired = await pairDevice(first);
      device = { certFile: path.join(kept, 'device.crt'), keyFile: path.join(kept, 'device.key') };
      await fs.copyFile(paired.certFile, device.certFile);
      await fs.copyFile(paired.keyFile, device.keyFile);
      assert.equal((await status(first, device)).status, 200);
    } finally {
      await first.stop();
    }
    const second = await startGateway(['--dir', dir, '--persist']);
    try {
      assert.equal(second.ready.fingerprint, first.ready.fingerprint);
      assert.equal((await status(second, device)).status, 200);
    } finally {
      await second.stop();
    }
    // Without it the folder gets new key material and knows no device.
    const third = await startGateway(['--dir', dir]);
    try {
      assert.notEqual(third.ready.fingerprint, first.ready.fingerprint);
      assert.equal((await status(third, device)).status, 403);
    } finally {
      await third.stop();
    }
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
    await fs.rm(kept, { recursive: true, force: true });
  }
});
