// Clients for the fake gateway's own tests: the program itself, curl, openssl and Node's
// TLS client; nothing of the desktop's code.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import WebSocket from 'ws';

const execFileP = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const GATEWAY = path.join(here, '..', 'gateway.mjs');

// A gateway that gives no ready line, or does not end once told to, within these is killed, so that
// its test fails instead of waiting for good.
const READY_MS = 60000;
const STOP_MS = 10000;

// Starts the gateway with its stdin a pipe; resolves with the ready line and helpers.
export async function startGateway(args = []) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'qv-fake-gateway-test-'));
  const child = spawn(process.execPath, [GATEWAY, '--dir', dir, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const stdoutLines = [];
  let timer;
  const ready = await new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the gateway gave no ready line within ${READY_MS / 1000} s`));
    }, READY_MS);
    child.once('exit', (code) => reject(new Error(`the gateway exited (${code}) before its ready line`)));
    lines.on('line', (line) => {
      stdoutLines.push(line);
      if (stdoutLines.length === 1) resolve(JSON.parse(line));
    });
  }).catch(async (err) => {
    await exited;
    await fs.rm(dir, { recursive: true, force: true });
    throw err;
  }).finally(() => clearTimeout(timer));
  const g = {
    ready,
    dir,
    child,
    stdoutLines,
    exited,
    host: '127.0.0.1',
    port: Number(ready.address.split(':')[1]),
    control: (method, p, body) => control(ready.control, method, p, body),
    async stop() {
      child.stdin.end();
      const late = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
      await exited;
      clearTimeout(late);
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
  return g;
}

export function control(base, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}${p}`, { method }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        resolve({ status: res.statusCode, body: text === '' ? undefined : JSON.parse(text) });
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body));
  });
}

export async function openssl(args, input) {
  const child = execFileP('openssl', args, { encoding: 'buffer', maxBuffer: 64 << 20 });
  if (input !== undefined) child.child.stdin.end(input);
  const { stdout } = await child;
  return stdout;
}

// A fresh P-256 device key pair made with openssl; `pub` is the PUBLIC KEY PEM with CR LF
// line ends, as the desktop sends it.
export async function deviceKey(dir, name = 'device') {
  const keyFile = path.join(dir, `${name}.key`);
  await openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', keyFile]);
  const pub = (await openssl(['pkey', '-in', keyFile, '-pubout'])).toString('utf8').replace(/\n/g, '\r\n');
  const der = await openssl(['pkey', '-in', keyFile, '-pubout', '-outform', 'DER']);
  const fingerprint = crypto.createHash('sha256').update(der).digest().subarray(0, 16).toString('hex');
  return { keyFile, pub, fingerprint };
}

// Runs curl; resolves with the status, the body and curl's exit code.
export async function curl(url, { data, cert, key, extra = [] } = {}) {
  const args = ['-s', '-k', '-o', '-', '-w', '\n%{http_code}', '--max-time', '30'];
  if (data !== undefined) args.push('-H', 'content-type: application/json', '--data-binary', '@-');
  if (cert) args.push('--cert', cert, '--key', key);
  args.push(...extra, url);
  return new Promise((resolve) => {
    const child = execFile('curl', args, { encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout) => {
      const text = stdout.toString('latin1');
      const cut = text.lastIndexOf('\n');
      resolve({
        exit: err ? err.code : 0,
        status: Number(text.slice(cut + 1)),
        raw: stdout.subarray(0, Buffer.byteLength(text.slice(0, cut), 'latin1')),
        get body() { return this.raw.toString('utf8'); },
        get json() { return JSON.parse(this.body); },
      });
    });
    child.stdin.end(data === undefined ? '' : typeof data === 'string' ? data : JSON.stringify(data));
  });
}

export function pairRequest(code, pub, name = 'test-desktop') {
  return JSON.stringify({ code, device: { name, spki_pem: pub } });
}

// Pairs a new device key; resolves with the key, the answer and the files that curl presents.
export async function pairDevice(g, name = 'device', code = g.ready.pairing_code) {
  const device = await deviceKey(g.dir, name);
  const res = await curl(`https://${g.ready.address}/v1/pair`, { data: pairRequest(code, device.pub) });
  if (res.status !== 200) throw new Error(`pairing failed: ${res.status} ${res.body}`);
  const certFile = path.join(g.dir, `${name}.crt`);
  await fs.writeFile(certFile, res.json.device_cert_pem);
  return { ...device, certFile, answer: res.json };
}

// The server certificate that a fresh TLS connection is shown.
export function serverCertificate(g) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: g.host, port: g.port, rejectUnauthorized: false }, () => {
      const cert = socket.getPeerX509Certificate();
      socket.end();
      resolve(cert);
    });
    socket.on('error', reject);
  });
}

export function spkiFingerprintOf(x509) {
  const der = x509.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest().subarray(0, 16).toString('hex');
}

// A ws client for a tunnel path, showing the device's certificate when one is given.
export async function connect(g, device, path, extra = {}) {
  const options = { rejectUnauthorized: false, ...extra };
  if (device) Object.assign(options, { cert: await fs.readFile(device.certFile), key: await fs.readFile(device.keyFile) });
  return new WebSocket(`wss://${g.ready.address}${path}`, options);
}

// Resolves with the next message as [data, isBinary].
export const nextMessage = (ws) => once(ws, 'message');

// Resolves with the HTTP status of a refused upgrade.
export function refusal(ws) {
  return new Promise((resolve, reject) => {
    ws.on('unexpected-response', (req, res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString('utf8') }));
    });
    ws.on('open', () => reject(new Error('the upgrade was accepted')));
    ws.on('error', () => {});
  });
}
