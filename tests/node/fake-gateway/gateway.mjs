// The fake gateway: a test peer standing in for a remote runtime's gateway. See README.md.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

import { ANSWER_FAULTS, applies, faultBody, PAIRING_FAULTS, parseFault, spend, TLS_FAULTS, TUNNEL_FAULTS }
  from './faults.mjs';
import { certificateFingerprint, issueDeviceCertificate, makeKeyMaterial } from './pki.mjs';
import { rawAnswer, TUNNEL_PATH, Tunnels } from './tunnels.mjs';
import { SILO_ID, World } from './world.mjs';

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const MAX_REQUEST_BODY = 8 * 1024 * 1024;
const MAX_CONTROL_BODY = 64 * 1024 * 1024;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function diag(text) {
  process.stderr.write(`fake-gateway: ${text}\n`);
}

function usage(problem) {
  diag(problem);
  diag('usage: node gateway.mjs --dir <scratch folder> [--port N] [--control-port N] [--world empty|demo|<file.json>]');
  diag('       [--record-limit N] [--viewer-interval-ms N] [--until-signal] [--persist]');
  process.exit(2);
}

function parseArgs(argv) {
  const args = { port: 0, controlPort: 0, world: 'empty', recordLimit: 10000, viewerIntervalMs: 100, untilSignal: false,
    persist: false };
  const number = (flag, text, max) => {
    const n = Number(text);
    if (!/^\d+$/.test(text ?? '') || n > max) usage(`${flag} takes a number from 0 to ${max}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${flag} needs a value`);
      return argv[++i];
    };
    switch (flag) {
      case '--dir': args.dir = value(); break;
      case '--port': args.port = number(flag, value(), 65535); break;
      case '--control-port': args.controlPort = number(flag, value(), 65535); break;
      case '--world': args.world = value(); break;
      case '--record-limit': args.recordLimit = number(flag, value(), 10_000_000); break;
      case '--viewer-interval-ms': args.viewerIntervalMs = number(flag, value(), 3_600_000); break;
      case '--until-signal': args.untilSignal = true; break;
      case '--persist': args.persist = true; break;
      default: usage(`unknown argument ${flag}`);
    }
  }
  if (!args.dir) usage('--dir is required');
  return args;
}

function newPairingCode() {
  let code = '';
  for (let i = 0; i < 9; i++) code += CROCKFORD[crypto.randomInt(CROCKFORD.length)];
  return code;
}

// Reads a whole body; rejects with "too-large" past the limit.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.removeAllListeners('data');
        reject(new Error('too-large'));
        return;
      }
      parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function jsonBuffer(value) {
  return Buffer.from(JSON.stringify(value), 'utf8');
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length, ...headers });
  res.end(body);
}

const channelError = (status, error) => ({ status, body: jsonBuffer({ error }) });

function routeOf(pathname) {
  if (pathname === '/v1/pair' || pathname === '/v1/workspace' || pathname === '/v1/policy') return pathname;
  if (pathname.startsWith('/v1/tunnel/')) return '/v1/tunnel';
  return pathname;
}

function peerFingerprint(socket) {
  try {
    const cert = socket.getPeerX509Certificate();
    return cert ? certificateFingerprint(cert) : null;
  } catch {
    return null;
  }
}

// Keeps what a device name may put into a certificate subject.
function subjectName(name) {
  const kept = [...name].slice(0, 64).filter((c) => /[A-Za-z0-9._-]/.test(c)).join('');
  return kept === '' ? 'device' : kept;
}

// The world named on the command line, as a JSON value.
function startWorld(name) {
  if (name === 'empty') return {};
  const file = name === 'demo' ? new URL('./worlds/demo.json', import.meta.url) : name;
  let spec;
  try {
    spec = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    usage(`--world ${name}: ${err.message}`);
  }
  try {
    new World(spec);
  } catch (err) {
    usage(`--world ${name}: ${err.message}`);
  }
  return spec;
}

const UPGRADE_FAULTS = new Set(['status', 'close', ...TUNNEL_FAULTS]);
const WEBSOCKET_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
// How long a tunnel left without an answer by a fault stays open at most.
const FAULTED_TUNNEL_MS = 60000;

function isJson(buffer) {
  try {
    JSON.parse(buffer.toString('utf8'));
    return true;
  } catch {
    return false;
  }
}

function parseJson(text) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return { value: undefined, invalid: true };
  }
}

// The devices a persisted gateway issued certificates to; none when the file is missing or unreadable.
function readDevices(file) {
  try {
    const list = JSON.parse(fs.readFileSync(file, 'utf8'));
    return Array.isArray(list) ? list.filter((e) => Array.isArray(e) && e.length === 2 && typeof e[0] === 'string') : [];
  } catch {
    return [];
  }
}

class Gateway {
  constructor(pki, args) {
    this.pki = pki;
    this.args = args;
    this.startSpec = startWorld(args.world);
    this.world = new World(this.startSpec);
    this.fault = null;
    this.codes = new Map();
    // Device certificate fingerprint -> device name; with --persist kept in the folder, so that
    // a desktop paired with an earlier run stays paired.
    this.devicesFile = args.persist ? path.join(args.dir, 'devices.json') : null;
    this.devices = new Map(this.devicesFile ? readDevices(this.devicesFile) : []);
    this.record = [];
    // Bodies that stall-body holds back, each ended early by POST /release.
    this.stalled = new Set();
    this.stats = { connections_open: 0, connections_total: 0, requests_total: 0 };
    this.tunnels = new Tunnels({ viewerIntervalMs: args.viewerIntervalMs, stats: this.stats });
  }

  issueCode() {
    let code;
    do code = newPairingCode(); while (this.codes.has(code));
    this.codes.set(code, 'fresh');
    return code;
  }

  remember(entry) {
    this.stats.requests_total += 1;
    this.record.push(entry);
    if (this.record.length > this.args.recordLimit) this.record.splice(0, this.record.length - this.args.recordLimit);
  }

  reset() {
    this.record = [];
    this.world = new World(this.startSpec);
    this.setFault(null);
  }

  setFault(fault) {
    const wasTls = this.fault && TLS_FAULTS.has(this.fault.name);
    this.fault = fault;
    if (fault && TLS_FAULTS.has(fault.name)) this.useContext(fault.name);
    else if (wasTls) this.useContext('main');
  }

  // New connections are shown this server key and certificate.
  useContext(name) {
    const { key, cert } = this.pki.contexts[name];
    this.server.setSecureContext({ key, cert, ca: this.pki.caPem });
  }

  // The fault in force when it applies to this request and is one of `names`; each use counts.
  takeFault(at, names) {
    const fault = this.fault;
    if (!fault || !names.has(fault.name) || !applies(fault, at)) return null;
    if (spend(fault)) this.setFault(null);
    return fault;
  }

  // A client certificate that this gateway's CA issued at pairing, or the refusal.
  authorise(socket) {
    let cert;
    try {
      cert = socket.getPeerX509Certificate();
    } catch {
      cert = undefined;
    }
    if (!cert) return channelError(401, 'a device certificate is required');
    if (!socket.authorized || !this.devices.has(certificateFingerprint(cert))) {
      return channelError(403, 'the device certificate was not issued by this gateway');
    }
    return null;
  }

  async pair(text, at) {
    let req;
    try {
      req = JSON.parse(text);
    } catch {
      return channelError(400, 'the pairing request is not JSON');
    }
    if (!isObject(req) || typeof req.code !== 'string' || !isObject(req.device) ||
        typeof req.device.name !== 'string' || typeof req.device.spki_pem !== 'string') {
      return channelError(400, 'the pairing request is malformed');
    }
    const code = this.codes.get(req.code);
    if (code === undefined) return channelError(403, 'the pairing code is not valid');
    if (code === 'used') return channelError(403, 'the pairing code has already been used');
    let key;
    try {
      if (!req.device.spki_pem.includes('-----BEGIN PUBLIC KEY-----')) throw new Error('no PUBLIC KEY block');
      key = crypto.createPublicKey({ key: req.device.spki_pem, format: 'pem' });
    } catch {
      return channelError(400, 'the device public key is not a readable PUBLIC KEY PEM');
    }
    // Taken before the certificate is made, so that two requests with one code cannot both pair.
    this.codes.set(req.code, 'used');
    let cert;
    try {
      cert = await issueDeviceCertificate(this.pki, key, subjectName(req.device.name), this.pairingOptions(at));
    } catch (err) {
      this.codes.set(req.code, 'fresh');
      diag(err.message);
      return channelError(500, 'the device certificate could not be issued');
    }
    this.devices.set(certificateFingerprint(new crypto.X509Certificate(cert)), req.device.name);
    if (this.devicesFile) {
      const temp = `${this.devicesFile}.tmp`;
      fs.writeFileSync(temp, JSON.stringify([...this.devices]));
      fs.renameSync(temp, this.devicesFile);
    }
    return {
      status: 200,
      body: jsonBuffer({
        server_fingerprint: this.pki.fingerprint,
        ca_pem: this.pki.caPem,
        device_cert_pem: cert,
        device_key_pem: '',
      }),
    };
  }

  pairingOptions(at) {
    const fault = this.takeFault(at, PAIRING_FAULTS);
    if (fault?.name === 'cert-for-other-key') return { otherKey: true };
    if (fault?.name === 'device-cert-server-auth-only') return { profile: 'device-server-auth-only' };
    return {};
  }

  async onRequest(req, res) {
    res.on('error', () => {});
    let body;
    try {
      body = await readBody(req, MAX_REQUEST_BODY);
    } catch (err) {
      if (err.message === 'too-large') send(res, 413, jsonBuffer({ error: 'the request body is too large' }), { connection: 'close' });
      else req.socket.destroy();
      return;
    }
    const url = req.url ?? '/';
    const pathname = url.split('?')[0];
    const route = routeOf(pathname);
    this.remember({
      route,
      method: req.method,
      path: url,
      headers: req.headers,
      body: body.toString('utf8'),
      client_fingerprint: peerFingerprint(req.socket),
    });
    const parsed = parseJson(body.toString('utf8'));
    const at = { route, method: req.method, path: pathname };
    if (route === '/v1/workspace' && isObject(parsed.value) && typeof parsed.value.method === 'string') {
      at.method = parsed.value.method;
    } else if (route === '/v1/policy' && isObject(parsed.value)) {
      at.method = parsed.value.method;
      at.policyPath = parsed.value.path;
    }
    const fault = this.takeFault(at, ANSWER_FAULTS);
    switch (fault?.name) {
      case 'close':
        if (fault.after) break;
        req.socket.destroy();
        return;
      case 'status': {
        const text = faultBody(fault);
        const type = text.length === 0 || isJson(text) ? 'application/json' : 'text/plain; charset=utf-8';
        send(res, fault.status ?? 500, text, { 'content-type': type });
        return;
      }
      case 'redirect':
        send(res, fault.status ?? 302, Buffer.alloc(0), { location: fault.location });
        return;
      default:
        break;
    }
    const answer = await this.answer(req, route, body, at, parsed);
    switch (fault?.name) {
      case 'close':
        // The request took effect; its answer is lost.
        req.socket.destroy();
        return;
      case 'body-size': {
        // The real answer, padded with blanks (still the same JSON) to exactly that size.
        const padded = Buffer.alloc(fault.bytes, answer.body.length <= fault.bytes ? 0x20 : 0x78);
        if (answer.body.length <= fault.bytes) answer.body.copy(padded);
        send(res, fault.status ?? answer.status, padded);
        return;
      }
      case 'non-utf8':
        send(res, answer.status, Buffer.concat([answer.body, Buffer.from([0xff, 0xfe])]));
        return;
      case 'stall-body': {
        res.writeHead(answer.status, { 'content-type': 'application/json', 'content-length': answer.body.length });
        res.flushHeaders();
        const release = () => {
          clearTimeout(timer);
          this.stalled.delete(release);
          if (!res.writableEnded) res.end(answer.body);
        };
        const timer = setTimeout(release, fault.ms);
        this.stalled.add(release);
        res.on('close', () => { clearTimeout(timer); this.stalled.delete(release); });
        return;
      }
      default:
        send(res, answer.status, answer.body);
    }
  }

  async answer(req, route, body, at, parsed) {
    if (route === '/v1/pair') {
      if (req.method !== 'POST') return channelError(405, 'method not allowed');
      return this.pair(body.toString('utf8'), at);
    }
    if (route === '/v1/tunnel' && TUNNEL_PATH.test(req.url.split('?')[0])) {
      return channelError(426, 'a websocket upgrade is required');
    }
    if (route !== '/v1/workspace' && route !== '/v1/policy') return channelError(404, `no such route ${route}`);
    if (req.method !== 'POST') return channelError(405, 'method not allowed');
    const refused = this.authorise(req.socket);
    if (refused) return refused;
    if (route === '/v1/workspace') return { status: 200, body: jsonBuffer(this.world.workspace(parsed.value)) };
    return this.policy(parsed);
  }

  // A policy hop {method, path, body}, answered as the policy service answers the request.
  policy(parsed) {
    const hop = parsed.value;
    if (!isObject(hop) || typeof hop.method !== 'string' || typeof hop.path !== 'string' || !hop.path.startsWith('/')) {
      return channelError(400, 'the policy hop is malformed');
    }
    const answer = this.world.policy(hop.method, hop.path, hop.body ?? null);
    return { status: answer.status, body: jsonBuffer(answer.body) };
  }

  onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = req.url ?? '/';
    const pathname = url.split('?')[0];
    this.remember({
      route: routeOf(pathname),
      method: req.method,
      path: url,
      headers: req.headers,
      body: '',
      client_fingerprint: peerFingerprint(socket),
    });
    const refuse = ({ status, body }) => rawAnswer(socket, status, body);
    const fault = this.takeFault({ route: routeOf(pathname), method: req.method, path: pathname }, UPGRADE_FAULTS);
    switch (fault?.name) {
      case 'close':
        socket.destroy();
        return undefined;
      case 'status':
      case 'tunnel-refuse':
        return refuse({ status: fault.status ?? (fault.name === 'status' ? 500 : 403), body: faultBody(fault) });
      case 'tunnel-no-answer':
        socket.setTimeout(FAULTED_TUNNEL_MS, () => socket.destroy());
        return undefined;
      case 'tunnel-bad-accept': {
        const key = String(req.headers['sec-websocket-key'] ?? '');
        const wrong = crypto.createHash('sha1').update(`${key}${WEBSOCKET_GUID}x`).digest('base64');
        socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${wrong}\r\n\r\n`);
        socket.setTimeout(FAULTED_TUNNEL_MS, () => socket.destroy());
        return undefined;
      }
      default:
        break;
    }
    const tunnel = TUNNEL_PATH.exec(pathname);
    if (!tunnel) return refuse(channelError(404, `no tunnel at ${pathname}`));
    const refused = this.authorise(socket);
    if (refused) return refuse(refused);
    if (!SILO_ID.test(tunnel[1])) return refuse(channelError(400, 'invalid silo id'));
    const closeAfter = fault?.name === 'tunnel-close-after'
      ? { messages: fault.messages, abrupt: fault.abrupt === true } : undefined;
    return this.tunnels.open(req, socket, head, tunnel[1], tunnel[2], { closeAfter, terminal: this.world.terminal });
  }

  onControl(req, res) {
    readBody(req, MAX_CONTROL_BODY).then((body) => {
      let answer;
      try {
        answer = this.control(req.method, (req.url ?? '/').split('?')[0], body.toString('utf8'));
      } catch (err) {
        answer = { status: 400, value: { error: err.message } };
      }
      send(res, answer.status ?? 200, jsonBuffer(answer.value));
    }, () => send(res, 413, jsonBuffer({ error: 'the control body is too large' })));
  }

  control(method, path, text) {
    const parsed = () => {
      try {
        return text.trim() === '' ? {} : JSON.parse(text);
      } catch {
        throw new Error('the body is not JSON');
      }
    };
    const key = `${method} ${path}`;
    switch (key) {
      case 'POST /codes': return { value: { pairing_code: this.issueCode() } };
      case 'GET /requests': return { value: this.record };
      case 'POST /reset': parsed(); this.reset(); return { value: {} };
      case 'GET /stats': return { value: this.stats };
      case 'POST /release': {
        parsed();
        const held = [...this.stalled];
        for (const release of held) release();
        return { value: { released: held.length } };
      }
      case 'POST /fault': this.setFault(parseFault(parsed())); return { value: {} };
      case 'GET /fault': return { value: this.fault ?? { name: 'none' } };
      case 'POST /world': this.world = new World(parsed()); return { value: {} };
      case 'GET /world': return { value: this.world };
      default: return { status: 404, value: { error: `no control endpoint ${key}` } };
    }
  }

  async listen() {
    const { main } = this.pki.contexts;
    this.server = https.createServer({
      key: main.key,
      cert: main.cert,
      ca: this.pki.caPem,
      requestCert: true,
      rejectUnauthorized: false,
      minVersion: 'TLSv1.2',
    }, (req, res) => this.onRequest(req, res).catch((err) => {
      diag(`request failed: ${err.stack || err}`);
      if (!res.headersSent) send(res, 500, jsonBuffer({ error: 'the gateway failed' }));
      else res.destroy();
    }));
    this.server.on('upgrade', (req, socket, head) => {
      try {
        this.onUpgrade(req, socket, head);
      } catch (err) {
        diag(`upgrade failed: ${err.stack || err}`);
        socket.destroy();
      }
    });
    this.server.on('connection', (socket) => {
      this.stats.connections_open += 1;
      this.stats.connections_total += 1;
      socket.on('close', () => { this.stats.connections_open -= 1; });
    });
    this.control_server = http.createServer((req, res) => this.onControl(req, res));
    await Promise.all([
      new Promise((resolve, reject) => this.server.once('error', reject).listen(this.args.port, '127.0.0.1', resolve)),
      new Promise((resolve, reject) =>
        this.control_server.once('error', reject).listen(this.args.controlPort, '127.0.0.1', resolve)),
    ]);
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const quit = () => process.exit(0);
  process.on('SIGTERM', quit);
  process.on('SIGINT', quit);
  if (!args.untilSignal) {
    process.stdin.on('end', quit);
    process.stdin.on('close', quit);
    process.stdin.on('error', quit);
    process.stdin.resume();
  }
  const pki = await makeKeyMaterial(args.dir, { reuse: args.persist });
  const gateway = new Gateway(pki, args);
  await gateway.listen();
  const ready = {
    address: `127.0.0.1:${gateway.server.address().port}`,
    fingerprint: pki.fingerprint,
    pairing_code: gateway.issueCode(),
    control: `http://127.0.0.1:${gateway.control_server.address().port}`,
  };
  process.stdout.write(`${JSON.stringify(ready)}\n`);
}

main().catch((err) => {
  diag(err.stack || String(err));
  process.exit(1);
});
