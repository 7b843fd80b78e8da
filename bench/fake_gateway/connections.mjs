// The fake gateway over a long life: rounds of fresh TLS connections (one workspace Status
// each, with the device certificate) and of tunnels, printing the gateway's resident memory
// and open-connection count after each round. Run by hand, not a test:
//   node bench/fake_gateway/connections.mjs [rounds=5] [connections per round=10000]
import fs from 'node:fs/promises';
import https from 'node:https';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const helpers = await import(path.join(here, '../../tests/node/fake-gateway/test/helpers.mjs'));

const rounds = Number(process.argv[2] ?? 5);
const perRound = Number(process.argv[3] ?? 10000);
const concurrency = 32;

const g = await helpers.startGateway(['--record-limit', '1000']);
const device = await helpers.pairDevice(g);
const [cert, key] = await Promise.all([fs.readFile(device.certFile), fs.readFile(device.keyFile)]);

function statusRequest() {
  return new Promise((resolve, reject) => {
    const req = https.request(`https://${g.ready.address}/v1/workspace`,
      { method: 'POST', cert, key, rejectUnauthorized: false, agent: false }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
    req.on('error', reject);
    req.end('{"method":"Status"}');
  });
}

async function tunnel() {
  const ws = await helpers.connect(g, device, '/v1/tunnel/alpha/terminal');
  await once(ws, 'open');
  ws.send('ping');
  await helpers.nextMessage(ws);
  ws.close();
  await once(ws, 'close');
}

async function rss() {
  const status = await fs.readFile(`/proc/${g.child.pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

console.log(`start: rss ${await rss()} KiB`);
for (let round = 1; round <= rounds; round++) {
  const started = process.hrtime.bigint();
  let next = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < perRound) {
      const n = next++;
      await (n % 100 === 0 ? tunnel() : statusRequest());
    }
  }));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const stats = (await g.control('GET', '/stats')).body;
  console.log(`round ${round}: ${perRound} connections in ${seconds.toFixed(1)} s, rss ${await rss()} KiB, ` +
    `open ${stats.connections_open}, total ${stats.connections_total}, tunnels open ${stats.tunnels_open}`);
}
await g.stop();
