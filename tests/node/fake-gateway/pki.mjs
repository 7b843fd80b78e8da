// Key material of the fake gateway, made with the openssl command in the scratch folder:
// the gateway's CA, its server certificate, the alternates that the TLS faults switch to,
// and device certificates issued for the public key that a desktop sends at pairing.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

async function openssl(args) {
  try {
    await execFileP('openssl', args, { maxBuffer: 1 << 20 });
  } catch (err) {
    const detail = (err.stderr || err.message || '').toString().trim();
    throw new Error(`openssl ${args[0]} failed: ${detail}`);
  }
}

const EXTENSIONS = {
  ca: ['basicConstraints=critical,CA:TRUE', 'keyUsage=critical,keyCertSign,cRLSign', 'subjectKeyIdentifier=hash'],
  server: [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=IP:127.0.0.1,DNS:localhost',
    'subjectKeyIdentifier=hash',
    'authorityKeyIdentifier=keyid',
  ],
  device: [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=clientAuth',
    'subjectKeyIdentifier=hash',
    'authorityKeyIdentifier=keyid',
  ],
  'device-server-auth-only': [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    'subjectKeyIdentifier=hash',
    'authorityKeyIdentifier=keyid',
  ],
};

// First 16 bytes of SHA-256 over the key's DER SubjectPublicKeyInfo, as 32 lower-case hex digits.
export function spkiFingerprint(key) {
  const der = key.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest().subarray(0, 16).toString('hex');
}

export function certificateFingerprint(x509) {
  return spkiFingerprint(x509.publicKey);
}

async function newKey(file) {
  await openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', file]);
  await fs.chmod(file, 0o600);
}

async function publicKeyFile(keyFile, pubFile) {
  const key = crypto.createPublicKey(await fs.readFile(keyFile));
  await fs.writeFile(pubFile, key.export({ type: 'spki', format: 'pem' }));
}

async function selfSignedCa(keyFile, certFile, extFile, subject) {
  await openssl(['x509', '-new', '-key', keyFile, '-subj', subject, '-days', '3650', '-sha256',
    '-extfile', extFile, '-out', certFile]);
}

async function issue({ pubFile, subject, ca, extFile, certFile, days = 825 }) {
  await openssl(['x509', '-new', '-force_pubkey', pubFile, '-subj', subject, '-CA', ca.certFile,
    '-CAkey', ca.keyFile, '-days', String(days), '-sha256', '-extfile', extFile, '-out', certFile]);
}

// Every file that the key material is made of, the last one written last.
const MATERIAL = ['ca.key', 'ca.crt', 'other-ca.key', 'other-ca.crt', 'server.key', 'server.pub', 'alt-server.key',
  'alt-server.pub', 'other-device.key', 'other-device.pub', 'server.crt', 'alt-server.crt', 'other-ca-server.crt'];

async function exists(file) {
  try {
    await fs.access(file);
    return true;
  } catch {
    return false;
  }
}

// Makes everything in `dir` and returns the PEM texts the servers need. With `reuse`, key
// material already complete in `dir` is kept, so that the gateway keeps its key and CA.
export async function makeKeyMaterial(dir, { reuse = false } = {}) {
  await fs.mkdir(dir, { recursive: true });
  const f = (name) => path.join(dir, name);
  const ext = {};
  for (const [name, lines] of Object.entries(EXTENSIONS)) {
    ext[name] = f(`${name}.ext`);
    await fs.writeFile(ext[name], lines.join('\n') + '\n');
  }
  const complete = reuse && (await Promise.all(MATERIAL.map((name) => exists(f(name))))).every(Boolean);
  if (!complete) await makeNewMaterial(f, ext);
  return readMaterial(dir, f, ext);
}

async function makeNewMaterial(f, ext) {
  await fs.rm(f('server.crt'), { force: true });
  await Promise.all(['ca.key', 'other-ca.key', 'server.key', 'alt-server.key', 'other-device.key']
    .map((name) => newKey(f(name))));
  await Promise.all([
    selfSignedCa(f('ca.key'), f('ca.crt'), ext.ca, '/O=Quarnvale test gateway/CN=gateway CA'),
    selfSignedCa(f('other-ca.key'), f('other-ca.crt'), ext.ca, '/O=Quarnvale test gateway/CN=unrelated CA'),
    publicKeyFile(f('server.key'), f('server.pub')),
    publicKeyFile(f('alt-server.key'), f('alt-server.pub')),
    publicKeyFile(f('other-device.key'), f('other-device.pub')),
  ]);
  const ca = { keyFile: f('ca.key'), certFile: f('ca.crt') };
  const otherCa = { keyFile: f('other-ca.key'), certFile: f('other-ca.crt') };
  const serverSubject = '/O=Quarnvale test gateway/CN=gateway';
  await Promise.all([
    issue({ pubFile: f('alt-server.pub'), subject: serverSubject, ca, extFile: ext.server, certFile: f('alt-server.crt') }),
    issue({ pubFile: f('server.pub'), subject: serverSubject, ca: otherCa, extFile: ext.server,
      certFile: f('other-ca-server.crt') }),
  ]);
  // Last, so that material cut short by an interrupted start is never taken as complete.
  await issue({ pubFile: f('server.pub'), subject: serverSubject, ca, extFile: ext.server, certFile: f('server.crt') });
}

async function readMaterial(dir, f, ext) {
  const ca = { keyFile: f('ca.key'), certFile: f('ca.crt') };
  const read = (name) => fs.readFile(f(name), 'utf8');
  const [caPem, serverKey, serverCert, altKey, altCert, otherCaServerCert] = await Promise.all(
    ['ca.crt', 'server.key', 'server.crt', 'alt-server.key', 'alt-server.crt', 'other-ca-server.crt'].map(read));
  const fingerprint = spkiFingerprint(crypto.createPublicKey(serverKey));
  await fs.mkdir(f('devices'), { recursive: true });
  return {
    dir,
    ca,
    ext,
    caPem,
    fingerprint,
    otherDevicePub: f('other-device.pub'),
    contexts: {
      main: { key: serverKey, cert: serverCert },
      'wrong-server-key': { key: altKey, cert: altCert },
      'other-ca': { key: serverKey, cert: otherCaServerCert },
    },
    serial: 0,
  };
}

// Issues a device certificate for `publicKey` (a KeyObject) and returns its PEM text.
// `profile` is "device" (client authentication) or "device-server-auth-only"; with
// `otherKey` the certificate carries the gateway's spare device key instead.
export async function issueDeviceCertificate(pki, publicKey, name, { profile = 'device', otherKey = false } = {}) {
  const n = ++pki.serial;
  const pubFile = path.join(pki.dir, 'devices', `${n}.pub`);
  const certFile = path.join(pki.dir, 'devices', `${n}.crt`);
  try {
    if (!otherKey) await fs.writeFile(pubFile, publicKey.export({ type: 'spki', format: 'pem' }));
    await issue({
      pubFile: otherKey ? pki.otherDevicePub : pubFile,
      subject: `/O=Quarnvale test gateway/CN=${name}`,
      ca: pki.ca,
      extFile: pki.ext[profile],
      certFile,
      days: 365,
    });
    return await fs.readFile(certFile, 'utf8');
  } finally {
    await Promise.allSettled([fs.rm(pubFile, { force: true }), fs.rm(certFile, { force: true })]);
  }
}
