'use strict';
// Independent WebSocket peer for the channel interop tests.
//   node ws_peer.js server        -> prints "PORT <n>", echoes messages, answers a few commands
//   node ws_peer.js client <url>  -> runs the client script against <url>, prints "OK" or exits 1
//   node ws_peer.js lines <url> [<sub-protocol>|-] [<origin>|-]
//                                 -> a terminal client driven by lines (see runLines)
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
  const timer = setTimeout(() => fail('timed out at step ' + step), 60000);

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

// A client as the console's terminal is one: asks for the sub-protocol and names the origin given
// ("-" for none). Prints "open <sub-protocol the server chose>" once connected; each line of
// stdin is sent as terminal input (a binary message: '0', then the line). Every message received
// is printed: "output <text>" for a binary message starting with '0', "binary <length>" for another
// binary one, "text <text>" for a text one. "closed <code>" when the connection ends and "error
// <message>" when it fails (a refused upgrade, say) end the program; so does the end of stdin.
function runLines(url, protocol, origin) {
  const options = {};
  if (origin && origin !== '-') options.origin = origin;
  const ws = protocol && protocol !== '-' ? new WebSocket(url, protocol, options) : new WebSocket(url, options);
  let opened = false;
  const pending = [];
  const send = (line) => ws.send(Buffer.concat([Buffer.from('0'), Buffer.from(line, 'utf8')]));
  ws.on('open', () => {
    opened = true;
    console.log('open ' + (ws.protocol || '-'));
    pending.splice(0).forEach(send);
  });
  ws.on('message', (data, isBinary) => {
    if (!isBinary) console.log('text ' + data.toString('utf8'));
    else if (data.length > 0 && data[0] === 0x30) console.log('output ' + data.subarray(1).toString('utf8'));
    else console.log('binary ' + data.length);
  });
  ws.on('error', (err) => {
    console.log('error ' + err.message);
    process.exit(1);
  });
  ws.on('close', (code) => {
    console.log('closed ' + code);
    process.exit(0);
  });
  let rest = '';
  process.stdin.on('data', (chunk) => {
    rest += chunk.toString('utf8');
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      const line = rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      if (opened) send(line);
      else pending.push(line);
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

if (process.argv[2] === 'server') runServer();
else if (process.argv[2] === 'client') runClient(process.argv[3]);
else if (process.argv[2] === 'lines') runLines(process.argv[3], process.argv[4], process.argv[5]);
else fail('usage: ws_peer.js server | client <url> | lines <url> [<sub-protocol>|-] [<origin>|-]');
