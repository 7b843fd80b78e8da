'use strict';
// Independent WebSocket peer for the channel interop tests.
//   node ws_peer.js server        -> prints "PORT <n>", echoes messages, answers a few commands
//   node ws_peer.js client <url>  -> runs the client script against <url>, prints "OK" or exits 1
const { WebSocket, WebSocketServer } = require('ws');

function fail(why) {
  console.log('FAIL ' + why);
  process.exit(1);
}

function runServer() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('listening', () => console.log('PORT ' + wss.address().port));
  wss.on('connection', (ws, req) => {
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        const text = data.toString('utf8');
        if (text === 'send-fragments') {
          ws.send('frag', { fin: false });
          ws.send('ment', { fin: true });
          return;
        }
        if (text === 'ping-me') {
          ws.ping(Buffer.from('are-you-there'));
          return;
        }
        if (text === 'path?') {
          ws.send(req.url);
          return;
        }
      }
      ws.send(data, { binary: isBinary });
    });
    ws.on('pong', (data) => ws.send('pong:' + data.toString('utf8')));
    ws.on('error', (err) => console.log('ERROR ' + err.message));
  });
  // Stop when the test closes our stdin.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

function runClient(url) {
  const ws = new WebSocket(url);
  const received = [];
  let step = 0;
  const big = Buffer.alloc(70000, 7);
  const timer = setTimeout(() => fail('timed out at step ' + step), 10000);

  ws.on('error', (err) => fail('error ' + err.message));
  ws.on('open', () => {
    ws.send('hello');
  });
  ws.on('message', (data, isBinary) => {
    received.push(data);
    step += 1;
    if (step === 1) {
      if (isBinary || data.toString() !== 'hello') fail('text echo');
      ws.send(big);
    } else if (step === 2) {
      if (!isBinary || !big.equals(data)) fail('binary echo');
      ws.send('frag', { fin: false });
      ws.send('ment', { fin: true });
    } else if (step === 3) {
      if (data.toString() !== 'fragment') fail('fragmented echo: ' + data.toString());
      ws.ping(Buffer.from('abc'));
    } else {
      fail('unexpected message ' + data.toString());
    }
  });
  ws.on('pong', (data) => {
    if (step !== 3 || data.toString() !== 'abc') fail('pong payload');
    ws.close(1000, 'done');
  });
  ws.on('close', (code, reason) => {
    clearTimeout(timer);
    if (step !== 3 || code !== 1000 || reason.toString() !== 'done') {
      fail('close ' + code + ' ' + reason.toString());
    }
    console.log('OK');
    process.exit(0);
  });
}

if (process.argv[2] === 'server') runServer();
else if (process.argv[2] === 'client') runClient(process.argv[3]);
else fail('usage: ws_peer.js server | client <url>');
