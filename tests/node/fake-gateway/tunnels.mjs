// The tunnels "/v1/tunnel/{silo id}/terminal" and "/viewer": WebSocket (npm ws) behind the
// https server's upgrade event. The terminal echoes every message (text as text, binary as
// binary), or in a world whose terminal is "shell" is a line shell on the "tty" frames; the
// viewer greets, streams numbered binary frames and echoes too.
import http from 'node:http';

import { WebSocketServer } from 'ws';

export const TUNNEL_PATH = /^\/v1\/tunnel\/([^/]+)\/(viewer|terminal)$/;
const VIEWER_FRAME_BYTES = 1024;
// A viewer that is not read from skips frames rather than piling them up.
const VIEWER_BACKLOG_BYTES = 1 << 20;

// An HTTP answer written on the raw socket of an upgrade request, then the connection ends.
export function rawAnswer(socket, status, body = Buffer.alloc(0), type = 'application/json') {
  const reason = http.STATUS_CODES[status] ?? 'Refused';
  const head = `HTTP/1.1 ${status} ${reason}\r\nContent-Type: ${type}\r\nContent-Length: ${body.length}\r\n` +
    'Connection: close\r\n\r\n';
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), body]));
}

function viewerFrame(serial) {
  const frame = Buffer.alloc(VIEWER_FRAME_BYTES);
  frame.writeBigUInt64BE(BigInt(serial), 0);
  for (let i = 8; i < frame.length; i++) frame[i] = (serial + i) & 0xff;
  return frame;
}

// The "tty" frames: a type byte, then the payload. Input is '0' from the client; output '0' and
// the title '1' from the server.
const ttyFrame = (type, text) => Buffer.concat([Buffer.from(type, 'latin1'), Buffer.from(text, 'utf8')]);

// A line shell as the local demo runtime's terminals are: a prompt, typed characters echoed,
// backspace rubs out, Enter answers the line back, Ctrl-C drops it. Size frames change nothing.
function ttyShell(siloId) {
  let line = '';
  return {
    greeting: [ttyFrame('1', 'demo terminal'), ttyFrame('0', `Quarnvale remote demo terminal of silo ${siloId}\r\n$ `)],
    input(data) {
      const bytes = Buffer.from(data);
      if (bytes.length === 0 || bytes[0] !== 0x30) return null;
      let echo = '';
      for (const c of bytes.subarray(1).toString('utf8')) {
        if (c === '\r' || c === '\n') {
          echo += `\r\n${line === '' ? '' : `echo: ${line}\r\n`}$ `;
          line = '';
        } else if (c === '\x03') {
          echo += '^C\r\n$ ';
          line = '';
        } else if (c === '\x7f' || c === '\b') {
          if (line !== '') {
            line = [...line].slice(0, -1).join('');
            echo += '\b \b';
          }
        } else {
          line += c;
          echo += c;
        }
      }
      return echo === '' ? null : ttyFrame('0', echo);
    },
  };
}

export class Tunnels {
  constructor({ viewerIntervalMs, stats }) {
    this.viewerIntervalMs = viewerIntervalMs;
    this.stats = stats;
    this.stats.tunnels_open = 0;
    this.stats.tunnels_total = 0;
    this.wss = new WebSocketServer({ noServer: true, clientTracking: false, perMessageDeflate: false,
      maxPayload: 16 * 1024 * 1024 });
  }

  // Completes the upgrade. `closeAfter` ({messages, abrupt}) ends the tunnel after the
  // gateway has sent that many messages.
  open(req, socket, head, siloId, kind, { closeAfter, terminal = 'echo' } = {}) {
    // The viewer's greeting leaves in the same write as the 101 answer.
    if (kind === 'viewer') socket.cork();
    this.wss.handleUpgrade(req, socket, head, (ws) => this.serve(ws, siloId, kind, closeAfter, terminal));
    if (kind === 'viewer') process.nextTick(() => socket.uncork());
  }

  serve(ws, siloId, kind, closeAfter, terminal) {
    this.stats.tunnels_open += 1;
    this.stats.tunnels_total += 1;
    let sent = 0;
    let ended = false;
    let timer;
    const end = () => {
      if (ended) return;
      ended = true;
      if (closeAfter.abrupt) ws.terminate();
      else ws.close(1000, `closing after ${closeAfter.messages} messages`);
    };
    const send = (data, binary) => {
      if (ended || ws.readyState !== ws.OPEN) return;
      ws.send(data, { binary });
      sent += 1;
      if (closeAfter && sent >= closeAfter.messages) end();
    };
    ws.on('error', () => {});
    ws.on('close', () => {
      ended = true;
      clearInterval(timer);
      this.stats.tunnels_open -= 1;
    });
    const shell = kind === 'terminal' && terminal === 'shell' ? ttyShell(siloId) : null;
    ws.on('message', (data, isBinary) => {
      if (!shell) return send(data, isBinary);
      const echo = shell.input(data);
      if (echo) send(echo, true);
      return undefined;
    });
    if (closeAfter && closeAfter.messages === 0) {
      end();
      return;
    }
    for (const frame of shell?.greeting ?? []) send(frame, true);
    if (kind === 'viewer') {
      send(`viewer ${siloId}`, false);
      let serial = 0;
      timer = setInterval(() => {
        if (ws.bufferedAmount < VIEWER_BACKLOG_BYTES) send(viewerFrame(serial++), true);
      }, Math.max(1, this.viewerIntervalMs));
    }
  }
}
