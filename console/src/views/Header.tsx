import type { Ref } from "preact";
import type { RuntimeEntry } from "../backend";
import type { Derived } from "./derived";
import { CONNECTION_STATES, type ConnectionState } from "./runtimeChoice";

export interface StatusPill {
  text: string;
  className: string;
  title: string;
}

export function statusPill(
  d: Pick<Derived, "setupState" | "noWsl" | "runtimeOffline">,
  activeRemote: Pick<RuntimeEntry, "name" | "address"> | null,
  remoteState: ConnectionState,
  switching: boolean,
  offline: boolean,
  errorText: string,
): StatusPill {
  if (activeRemote) {
    const where = `Remote runtime ${activeRemote.name} (${activeRemote.address}) — `;
    if (switching) return { text: "Switching…", className: "busy", title: `${where}switching target` };
    const look = CONNECTION_STATES[remoteState];
    return { text: look.label, className: look.className, title: where + look.label.toLowerCase() };
  }
  const down = (text: string, title: string) => ({ text, className: "offline", title });
  if (d.setupState === "not_installed") return down("Not installed", "Quarnvale runtime not installed yet");
  if (d.setupState === "failed")
    return down("Install failed", "Quarnvale runtime install failed — last attempt did not complete");
  if (d.noWsl) return down("No WSL", "WSL2 not available on this host");
  if (d.runtimeOffline) return down("Runtime offline", "WSL2 runtime offline");
  if (offline) return down("Offline", errorText);
  return { text: "Connected", className: "ready", title: "Local Quarnvale services reachable" };
}

// A rounded hexagon outline with a cyan gradient stroke around two stacked diamonds.
const MARK_SVG =
  "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 44 44'>" +
  "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'>" +
  "<stop offset='0' stop-color='#27f5f0'/><stop offset='1' stop-color='#008bb9'/></linearGradient></defs>" +
  "<path d='M22 3.5 38 12.75v18.5L22 40.5 6 31.25v-18.5Z' fill='none' stroke='url(#g)' stroke-width='3' stroke-linejoin='round'/>" +
  "<path d='M22 11 28 17 22 23 16 17Z' fill='#00bce5'/>" +
  "<path d='M22 20.5 28 26.5 22 32.5 16 26.5Z' fill='#008bb9' opacity='.85'/>" +
  "</svg>";
const MARK_URL = `data:image/svg+xml,${encodeURIComponent(MARK_SVG)}`;

export interface HeaderProps {
  choiceStored: boolean;
  pill: StatusPill | null;
  showReveal: boolean;
  revealing: boolean;
  refreshing: boolean;
  /** The backend is offline: no silo can be created. */
  offline?: boolean;
  onReveal: () => void;
  onRefresh: () => void;
  onNewSilo: () => void;
  /** The page's heading, where a focus lands whose banner went away. */
  headingRef?: Ref<HTMLHeadingElement>;
}

export function Header(props: HeaderProps) {
  return (
    <header>
      <div class="brand">
        <img class="mark" src={MARK_URL} alt="" aria-hidden="true" />
        <div>
          <p>SECURE SILO CONTROL</p>
          <h1 ref={props.headingRef} tabIndex={-1}>
            Quarnvale
          </h1>
        </div>
      </div>
      {props.choiceStored && props.pill ? (
        <span class={`state ${props.pill.className}`} title={props.pill.title}>
          {props.pill.text}
        </span>
      ) : null}
      <div class="header-actions">
        {props.showReveal ? (
          <button
            type="button"
            title="Reveal the stored operator token (on demand only; never logged, never stored by the UI)"
            disabled={props.revealing}
            onClick={props.onReveal}
          >
            {props.revealing ? "Reading…" : "Token: reveal"}
          </button>
        ) : null}
        <button
          type="button"
          aria-label="Refresh"
          disabled={props.refreshing || !props.choiceStored}
          onClick={props.onRefresh}
        >
          <span class={props.refreshing ? "spin" : undefined}>↻</span> Refresh
        </button>
        <button type="button" class="primary" disabled={!props.choiceStored || props.offline} onClick={props.onNewSilo}>
          {/* A plain plus sign: every font draws it (the full-width one is missing from many). */}
          + New silo
        </button>
      </div>
    </header>
  );
}
