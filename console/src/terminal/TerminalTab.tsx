import { useEffect, useState } from "preact/hooks";
import { consoleBackend, errorText, useMockBackend, type Silo } from "../backend";
import { AgentTerminal } from "./AgentTerminal";

export interface TerminalTabProps {
  silo: Silo;
  onBack: () => void;
}

export function TerminalTab({ silo, onBack }: TerminalTabProps) {
  const [mock] = useState(() => useMockBackend());
  const [url, setUrl] = useState<string | null>(null);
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
  if (url) return <AgentTerminal wsUrl={url} siloId={id} onBack={onBack} />;
  return (
    <section class="card compact empty-card">
      <p class="empty-text">Opening terminal…</p>
    </section>
  );
}
