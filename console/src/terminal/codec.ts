// Typed binary frames of the "tty" sub-protocol: one type byte, then the payload.

export const TERMINAL_SUBPROTOCOL = "tty";

const INPUT = 0x30; // '0'
const RESIZE = 0x31; // '1'
const INIT = 0x7b; // '{'
const OUTPUT = 0x30; // '0'
const TITLE = 0x31; // '1'
const PREFERENCES = 0x32; // '2'

export type TerminalFrame =
  | { kind: "output"; data: Uint8Array }
  | { kind: "title"; title: string }
  | { kind: "preferences"; json: string };

const encoder = new TextEncoder();

function frame(type: number, payload: Uint8Array): Uint8Array {
  const out = new Uint8Array(payload.length + 1);
  out[0] = type;
  out.set(payload, 1);
  return out;
}

function sizeJson(columns: number, rows: number): Uint8Array {
  // Key order matters to the server: columns, then rows, no blanks.
  return encoder.encode(`{"columns":${Math.trunc(columns)},"rows":${Math.trunc(rows)}}`);
}

export function encodeTerminalInput(text: string): Uint8Array {
  return frame(INPUT, encoder.encode(text));
}

export function encodeTerminalInit(columns: number, rows: number): Uint8Array {
  return frame(INIT, sizeJson(columns, rows));
}

export function encodeTerminalResize(columns: number, rows: number): Uint8Array {
  return frame(RESIZE, sizeJson(columns, rows));
}

export function decodeTerminalFrame(bytes: ArrayBuffer | Uint8Array): TerminalFrame | null {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (view.length === 0) return null;
  const payload = view.subarray(1);
  switch (view[0]) {
    case OUTPUT:
      return { kind: "output", data: payload.slice() };
    case TITLE:
      return { kind: "title", title: new TextDecoder().decode(payload) };
    case PREFERENCES:
      return { kind: "preferences", json: new TextDecoder().decode(payload) };
    default:
      return null;
  }
}
