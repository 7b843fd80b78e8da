import { useEffect, useId, useRef, useState } from "preact/hooks";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import {
  TERMINAL_SUBPROTOCOL,
  decodeTerminalFrame,
  encodeTerminalInit,
  encodeTerminalInput,
  encodeTerminalResize,
} from "./codec";
import { isKey, type NamedKey } from "../keys";

export interface AgentTerminalProps {
  wsUrl: string;
  siloId: string;
  siloName?: string;
  onBack: () => void;
}

const FONT_FAMILY = 'ui-monospace, "SF Mono", Menlo, Consolas, monospace';

/**
 * The one key that the terminal does not hand to the program: it moves the focus out,
 * to the terminal's heading. Tab and Escape belong to the program. F6 is the key that
 * moves between the panes of a window, and programs in a terminal seldom need it.
 */
export const LEAVE_TERMINAL_KEY: NamedKey = "F6";
export const LEAVE_TERMINAL_HINT = "Press F6 to leave the terminal";

function isArrayBuffer(value: unknown): value is ArrayBuffer {
  return Object.prototype.toString.call(value) === "[object ArrayBuffer]";
}

export function AgentTerminal({ wsUrl, siloId, siloName, onBack }: AgentTerminalProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const headingRef = useRef<HTMLHeadingElement>(null);
  const hintId = useId();
  const [attempt, setAttempt] = useState(0);
  const [closed, setClosed] = useState(false);
  const [connecting, setConnecting] = useState(true);

  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    setClosed(false);
    setConnecting(true);
    // Set on teardown so that a socket being closed changes no newer state.
    let torn = false;

    const term = new Terminal({
      cursorBlink: true,
      convertEol: false,
      fontFamily: FONT_FAMILY,
      fontSize: 13,
      theme: { background: "#101318" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.attachCustomKeyEventHandler((event) => {
      const leave = isKey(event, LEAVE_TERMINAL_KEY) && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
      if (!leave) return true;
      event.preventDefault();
      if (event.type === "keydown") headingRef.current?.focus();
      return false;
    });
    term.open(host);
    // A screen reader reads the way out when the terminal takes the focus.
    term.textarea?.setAttribute("aria-describedby", hintId);
    try {
      fit.fit();
    } catch {
      // an element without layout yet; the size watch fits again
    }
    term.focus();

    const socket = new WebSocket(wsUrl, [TERMINAL_SUBPROTOCOL]);
    socket.binaryType = "arraybuffer";
    let opened = false;
    const isOpen = () => socket.readyState === WebSocket.OPEN;

    socket.onopen = () => {
      if (torn) return;
      opened = true;
      setConnecting(false);
      socket.send(encodeTerminalInit(term.cols, term.rows));
    };
    socket.onmessage = (event: MessageEvent) => {
      if (torn || !isArrayBuffer(event.data)) return;
      const frame = decodeTerminalFrame(event.data);
      // Title and preferences frames are decoded and dropped.
      if (frame?.kind === "output" && frame.data.length > 0) term.write(frame.data);
    };
    socket.onclose = () => {
      if (torn) return;
      setClosed(true);
    };
    // An error is always followed by a close, which shows the state.
    socket.onerror = () => undefined;

    const data = term.onData((text) => {
      if (isOpen()) socket.send(encodeTerminalInput(text));
    });

    const observer = new ResizeObserver(() => {
      try {
        fit.fit();
      } catch {
        // keep the previous size
      }
      if (opened && isOpen()) socket.send(encodeTerminalResize(term.cols, term.rows));
    });
    observer.observe(host);

    return () => {
      torn = true;
      observer.disconnect();
      data.dispose();
      socket.onopen = null;
      socket.onmessage = null;
      socket.onclose = null;
      socket.onerror = null;
      socket.close();
      term.dispose();
    };
  }, [wsUrl, attempt]);

  const state = closed ? "disconnected" : connecting ? "connecting…" : "connected";
  return (
    <div class="terminal-view">
      <div class="terminal-head">
        <button type="button" class="back" onClick={onBack}>
          ← Back
        </button>
        <h3 ref={headingRef} tabIndex={-1} title={siloId}>{`${siloName || siloId} — agent terminal`}</h3>
        <span class="terminal-hint" id={hintId}>
          {LEAVE_TERMINAL_HINT}
        </span>
        <span class="terminal-state">{state}</span>
      </div>
      <div class="terminal-body">
        <div class="terminal-host" ref={hostRef} />
        {closed && (
          <div class="terminal-overlay">
            <p>Connection closed (agent exited or silo stopped).</p>
            <div class="controls">
              <button type="button" class="primary" onClick={() => setAttempt((n) => n + 1)}>
                Reconnect
              </button>
              <button type="button" onClick={onBack}>
                Back
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
