import { describe, expect, it } from "vitest";
import { decodeTerminalFrame, encodeTerminalInit, encodeTerminalInput, encodeTerminalResize } from "./codec";

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const bytes = (...parts: Array<number | string>) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === "number" ? [p] : [...new TextEncoder().encode(p)])));

describe("encoding", () => {
  it.each<[string, Uint8Array, string]>([
    ["initial size", encodeTerminalInit(120, 40), '{{"columns":120,"rows":40}'],
    ["resize", encodeTerminalResize(80, 24), '1{"columns":80,"rows":24}'],
    ["fractions dropped", encodeTerminalResize(80.9, 24.2), '1{"columns":80,"rows":24}'],
    ["input", encodeTerminalInput("ls -la\r"), "0ls -la\r"],
    ["empty input", encodeTerminalInput(""), "0"],
  ])("%s", (_name, frame, expected) => {
    expect(text(frame)).toBe(expected);
  });

  it("encodes input as UTF-8", () => {
    expect([...encodeTerminalInput("é→")]).toEqual([0x30, 0xc3, 0xa9, 0xe2, 0x86, 0x92]);
  });
});

describe("decoding", () => {
  it.each<[string, Uint8Array, unknown]>([
    ["output", bytes("0", 0x1b, "[1mhi"), { kind: "output", data: bytes(0x1b, "[1mhi") }],
    ["output with no payload", bytes("0"), { kind: "output", data: new Uint8Array() }],
    ["split UTF-8 is kept raw", bytes("0", 0xe2, 0x86), { kind: "output", data: bytes(0xe2, 0x86) }],
    ["title", bytes("1", "agent: pi"), { kind: "title", title: "agent: pi" }],
    ["preferences", bytes("2", '{"fontSize":14}'), { kind: "preferences", json: '{"fontSize":14}' }],
    ["empty", new Uint8Array(), null],
    ["unknown type", bytes("3x"), null],
    ["init type from a server", bytes('{"columns":1}'), null],
  ])("%s", (_name, frame, expected) => {
    expect(decodeTerminalFrame(frame)).toEqual(expected);
  });

  it("accepts an ArrayBuffer and copies the payload", () => {
    const source = bytes("0", "abc");
    const decoded = decodeTerminalFrame(source.buffer);
    source[1] = 0x7a;
    expect(decoded).toEqual({ kind: "output", data: bytes("abc") });
  });
});
