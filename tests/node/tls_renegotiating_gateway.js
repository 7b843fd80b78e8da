'use strict';
// A WebSocket gateway on TLS 1.2 that renegotiates right after each upgrade and sends a Ping
// right behind its HelloRequest, as a gateway on TLS 1.2 may.
//   node tls_renegotiating_gateway.js <dir>
// <dir> holds server.crt, server.key and ca.crt; a client certificate from that CA is required,
// at the start and again in the renegotiation. Prints "PORT <n>" once listening, "RENEGOTIATED"
// once the renegotiation completed and "ERROR <text>" on a failure. The Pong that answers the
// Ping is told to the client as the text message "pong:<payload>"; every other message is sent
// back as it came. Ends when its stdin ends.
const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require('ws');

const [dir] = process.argv.slice(2);
const read = (name) => fs.readFileSync(path.join(dir, name));

const server = https.createServer({
  key: read('server.key'),
  cert: read('server.crt'),
  ca: read('ca.crt'),
  requestCert: true,
  rejectUnauthorized: true,
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.2',
});
const wss = new WebSocketServer({ server });
wss.on('connection', (ws, req) => {
  ws.on('pong', (data) => ws.send('pong:' + data.toString('utf8')));
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on('error', (err) => console.log('ERROR ' + err.message));
  const started = req.socket.renegotiate({ requestCert: true, rejectUnauthorized: true }, (err) => {
    console.log(err ? 'ERROR renegotiation: ' + err.message : 'RENEGOTIATED');
  });
  if (!started) console.log('ERROR renegotiation could not start');
  // In the same flight as the HelloRequest: the client reads it before the handshake has moved on.
  ws.ping(Buffer.from('behind the hello request'));
});
server.on('tlsClientError', (err) => console.log('ERROR handshake: ' + err.message));
server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
