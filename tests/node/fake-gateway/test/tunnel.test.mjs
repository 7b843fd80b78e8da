// The WebSocket tunnels, with ws as the client.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';

import { connect, curl, nextMessage, pairDevice, refusal, startGateway } from './helpers.mjs';

describe('tunnels', () => {
  let g;
  let device;
  before(async () => {
    g = await startGateway(['--viewer-interval-ms', '5']);
    device = await pairDevice(g);
  });
  after(() => g.stop());

  test('the terminal echoes text as text and binary as binary', async () => {
    const ws = await connect(g, device, '/v1/tunnel/alpha/terminal');
    await once(ws, 'open');
    const big = Buffer.alloc(1048576);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
    const cases = [['hello', false], [Buffer.from([0, 1, 2, 255]), true], ['', false], [big, true]];
    for (const [data, binary] of cases) {
      ws.send(data, { binary });
      const [echo, isBinary] = await nextMessage(ws);
      assert.equal(isBinary, binary);
      assert.ok(Buffer.from(data).equals(echo));
    }
    ws.close(1000, 'done');
    const [code, reason] = await once(ws, 'close');
    assert.deepEqual([code, reason.toString()], [1000, 'done']);
    const upgrade = (await g.control('GET', '/requests')).body.at(-1);
    assert.deepEqual([upgrade.route, upgrade.method, upgrade.path, upgrade.client_fingerprint],
      ['/v1/tunnel', 'GET', '/v1/tunnel/alpha/terminal', device.fingerprint]);
    assert.equal(upgrade.headers.upgrade, 'websocket');
  });

  // What an operator types into a terminal of a world whose terminals are shells, and what it shows.
  // A shell that does not answer fails within the time-out instead of waiting for good.
  test('in a world of shell terminals the terminal greets, prompts and answers lines on the tty frames', { timeout: 60000 }, async () => {
    await g.control('POST', '/world', { terminal: 'shell' });
    try {
      const ws = await connect(g, device, '/v1/tunnel/orion/terminal');
      // The greeting's two frames may arrive in one read: every message is queued as it comes.
      const arrived = [];
      let wake = null;
      ws.on('message', (data, binary) => {
        arrived.push([data, binary]);
        wake?.();
      });
      const next = async () => {
        while (arrived.length === 0) await new Promise((resolve) => (wake = resolve));
        const [data, binary] = arrived.shift();
        assert.ok(binary);
        return [String.fromCharCode(data[0]), data.subarray(1).toString('utf8')];
      };
      assert.deepEqual(await next(), ['1', 'demo terminal']);
      assert.deepEqual(await next(), ['0', 'Quarnvale remote demo terminal of silo orion\r\n$ ']);
      const cases = [
        ['{{"columns":80,"rows":24}', null],
        ['1{"columns":100,"rows":30}', null],
        ['0hx\x7fi', 'hx\b \bi'],
        ['0\r', '\r\necho: hi\r\n$ '],
        ['0\r', '\r\n$ '],
        ['0ab\x03', 'ab^C\r\n$ '],
      ];
      for (const [input, output] of cases) {
        ws.send(Buffer.from(input, 'utf8'), { binary: true });
        if (output !== null) assert.deepEqual(await next(), ['0', output], JSON.stringify(input));
      }
      ws.close(1000, 'done');
      await once(ws, 'close');
    } finally {
      await g.control('POST', '/reset');
    }
  });

  test('the viewer greets, then streams numbered frames', async () => {
    const ws = await connect(g, device, '/v1/tunnel/beta/viewer');
    const [greeting, binary] = await nextMessage(ws);
    assert.deepEqual([greeting.toString(), binary], ['viewer beta', false]);
    for (let serial = 0; serial < 3; serial++) {
      const [frame, isBinary] = await nextMessage(ws);
      assert.ok(isBinary);
      assert.equal(frame.length, 1024);
      assert.equal(frame.readBigUInt64BE(0), BigInt(serial));
    }
    ws.terminate();
  });

  test('refuses upgrades without a device certificate, for a bad silo id or another path', async () => {
    const cases = [
      { path: '/v1/tunnel/alpha/terminal', device: null, status: 401, error: 'a device certificate is required' },
      { path: '/v1/tunnel/Alpha/terminal', device, status: 400, error: 'invalid silo id' },
      { path: '/v1/tunnel/alpha/shell', device, status: 404, error: 'no tunnel at /v1/tunnel/alpha/shell' },
      { path: '/v1/workspace', device, status: 404, error: 'no tunnel at /v1/workspace' },
    ];
    for (const c of cases) {
      const res = await refusal(await connect(g, c.device, c.path));
      assert.deepEqual([res.status, JSON.parse(res.body)], [c.status, { error: c.error }], c.path);
    }
    const plain = await curl(`https://${g.ready.address}/v1/tunnel/alpha/terminal`, { extra: ['--cert', device.certFile, '--key', device.keyFile] });
    assert.deepEqual([plain.status, plain.json], [426, { error: 'a websocket upgrade is required' }]);
  });

  test('open tunnels are counted until either side closes them', async () => {
    const stats = async () => (await g.control('GET', '/stats')).body;
    const before = await stats();
    const sockets = await Promise.all([1, 2, 3].map(() => connect(g, device, '/v1/tunnel/alpha/terminal')));
    await Promise.all(sockets.map((ws) => once(ws, 'open')));
    const during = await stats();
    assert.equal(during.tunnels_open, before.tunnels_open + 3);
    assert.equal(during.tunnels_total, before.tunnels_total + 3);
    sockets[0].close();
    sockets[1].terminate();
    sockets[2].close();
    await Promise.all(sockets.map((ws) => once(ws, 'close')));
    while ((await stats()).tunnels_open !== before.tunnels_open) await new Promise((r) => setImmediate(r));
  });
});
