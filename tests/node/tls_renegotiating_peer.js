'use strict';
// A TLS 1.2 echo server that renegotiates while data flows, as a gateway on TLS 1.2 may.
//   node tls_renegotiating_peer.js <dir> <every-ms>
// <dir> holds server.crt, server.key and ca.crt; a client certificate from that CA is required,
// at the start and again in every renegotiation. Prints "PORT <n>" once listening, then
// "RENEGOTIATED <count>" after each renegotiation that completed and "ERROR <text>" on a
// failure of the connection. A new renegotiation starts <every-ms> after the last one ended.
// Ends when its stdin ends.
const fs = require('fs');
const path = require('path');
const tls = require('tls');

// Renegotiations that this peer asks for are no attack.
tls.CLIENT_RENEG_LIMIT = Infinity;

const [dir, everyText] = process.argv.slice(2);
const every = Number(everyText);
const read = (name) => fs.readFileSync(path.join(dir, name));

const server = tls.createServer({
  key: read('server.key'),
  cert: read('server.crt'),
  ca: read('ca.crt'),
  requestCert: true,
  rejectUnauthorized: true,
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.2',
}, (socket) => {
  let count = 0;
  let timer = null;
  const next = () => {
    timer = setTimeout(() => {
      timer = null;
      const started = socket.renegotiate({ requestCert: true, rejectUnauthorized: true }, (err) => {
        if (err) {
          console.log('ERROR renegotiation: ' + err.message);
          return;
        }
        count += 1;
        console.log('RENEGOTIATED ' + count);
        next();
      });
      if (!started) console.log('ERROR renegotiation could not start');
    }, every);
  };
  socket.on('error', (err) => console.log('ERROR ' + err.message));
  socket.on('close', () => { if (timer) clearTimeout(timer); });
  // Every byte back, and reading never paused: an OpenSSL server holds its writes while it
  // waits for the client's hello, so an echo that paused its reads for them would never read
  // the hello queued behind the client's data.
  socket.on('data', (data) => socket.write(data));
  socket.on('end', () => socket.end());
  next();
});
server.on('tlsClientError', (err) => console.log('ERROR handshake: ' + err.message));
server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
