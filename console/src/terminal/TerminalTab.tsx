import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { consoleBackend, errorText, useMockBackend, type Silo } from "../backend";
import type { AgentTerminalProps } from "./AgentTerminal";

// The terminal widget is most of the console's script and only a running silo's
// terminal tab needs it: it is fetched, once, the first time a terminal opens.
let widget: Promise<FunctionComponent<AgentTerminalProps>> | null = null;

export function loadAgentTerminal(): Promise<FunctionComponent<AgentTerminalProps>> {
  if (!widget) {
    const loading = import("./AgentTerminal").then((module) => module.AgentTerminal);
    // A fetch that failed is tried again the next time a terminal opens.
    loading.catch(() => {
      if (widget === loading) widget = null;
    });
    widget = loading;
  }
  return widget;
}

export interface TerminalTabProps {
  silo: Silo;
  onBack: () => void;
}

export function TerminalTab({ silo, onBack }: TerminalTabProps) {
  const [mock] = useState(() => useMockBackend());
  const [url, setUrl] = useState<string | null>(null);
  const [Terminal, setTerminal] = useState<FunctionComponent<AgentTerminalProps> | null>(null);
  // None while nothing failed; a failure may come with an empty text.
  const [error, setError] = useState<string | null>(null);
  const id = silo.id;

  useEffect(() => {
    if (mock) return;
    let current = true;
    setUrl(null);
    setError(null);
    consoleBackend.terminalWsUrl(id).then(
      (answer) => {
        if (current) setUrl(answer);
      },
      (err: unknown) => {
        if (current) setError(errorText(err));
      },
    );
    // Answers for a silo that is no longer shown are dropped.
    return () => {
      current = false;
    };
  }, [id, mock]);

  useEffect(() => {
    if (mock) return;
    let current = true;
    loadAgentTerminal().then(
      (component) => {
        if (current) setTerminal(() => component);
      },
      (err: unknown) => {
        if (current) setError(errorText(err));
      },
    );
    return () => {
      current = false;
    };
  }, [id, mock]);

  if (mock) {
    return (
      <section class="card">
        <p class="empty-text">Terminal is not available in mock mode.</p>
      </section>
    );
  }
  if (error !== null) {
    return (
      <section class="card">
        <p class="empty-text">{`Could not open the terminal: ${error}`}</p>
      </section>
    );
  }
  if (url && Terminal) return <Terminal wsUrl={url} siloId={id} onBack={onBack} />;
  return (
    <section class="card compact empty-card">
      <p class="empty-text">Opening terminal…</p>
    </section>
  );
}
