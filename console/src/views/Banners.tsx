import { useEffect, useRef } from "preact/hooks";
import type { JobSnapshot, RuntimeEntry } from "../backend";
import { POLL_INTERVAL_MS, type DistroState, type SetupState } from "./derived";
import { FOCUS_KEY, useFocusKeeper } from "./focusKeeper";
import { JobsBanner, type JobTarget } from "./JobsBanner";

export const POLL_SECONDS = Math.round(POLL_INTERVAL_MS / 1000);

export function IntegrityBanner({ installationStatus }: { installationStatus: string | null | undefined }) {
  if (installationStatus !== "mismatch") return null;
  return (
    <div class="banner integrity" role="alert">
      <strong>Installation problem.</strong> This installation is inconsistent (a previous upgrade did not fully
      replace the app). Quit Quarnvale Desktop and re-run the installer.
    </div>
  );
}

export function runtimeOfflineText(distro: DistroState | null): string {
  if (distro === "running") return "WSL reports the distro as running but the runtime services are not reachable.";
  if (distro === "stopping") return "The WSL2 distro is stopped or stopping — the runtime is recovering.";
  return "The WSL2 distro is stopped.";
}

/** The text after the bold lead of the offline banner. */
export function offlineText(activeRemote: Pick<RuntimeEntry, "name" | "address"> | null, errorText: string): string {
  const error = errorText === "" ? "" : `${errorText} `;
  return activeRemote
    ? ` ${activeRemote.name} (${activeRemote.address}) is the active target, but its services are not reachable. ${error}Retrying every ${POLL_SECONDS} seconds — silo data is stale until the connection recovers.`
    : ` ${error}Retrying every ${POLL_SECONDS} seconds — actions are disabled while offline.`;
}

export interface BannersProps {
  choiceStored: boolean;
  jobs: readonly JobSnapshot[] | null | undefined;
  jobTarget: JobTarget;
  /** The failed job rows the operator closed. */
  dismissedJobs?: ReadonlySet<string>;
  onDismissJob?: (jobId: string) => void;
  offline: boolean;
  errorText: string;
  notice: string;
  activeRemote: RuntimeEntry | null;
  runtimeOffline: boolean;
  setupState: SetupState;
  /** The local distro's state, as the Local box reads it too. */
  distro: DistroState | null;
  tokenNeeded: boolean;
  tokenMismatch: boolean;
  revealedToken: string;
  starting: boolean;
  refetching: boolean;
  saving: boolean;
  tokenFormShown: boolean;
  tokenInput: string;
  onStartRuntime: () => void;
  onRefetch: () => void;
  onShowTokenForm: () => void;
  onTokenInput: (text: string) => void;
  onSaveToken: () => void;
  onCopyToken: () => void;
  onHideToken: () => void;
  onDismissError: () => void;
  onDismissNotice: () => void;
  /** Where a focus goes whose banner went away with no other like it after: the page's heading. */
  heading?: { current: HTMLElement | null };
}

const focusKey = (key: string) => ({ [FOCUS_KEY]: key });

/**
 * Keeps what the page scrolls into view (a focused control, a control a click
 * brings into view) clear of the messages that stay in the window's lower corner.
 */
function useScrollPaddingFor(region: { current: HTMLElement | null }) {
  useEffect(() => {
    const el = region.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const root = document.documentElement;
    // The page also grows by as much at its end, so that its last controls can scroll clear too.
    const observer = new ResizeObserver(() => {
      const height = el.getBoundingClientRect().height;
      const room = height > 0 ? `${Math.ceil(height) + 24}px` : "";
      root.style.scrollPaddingBottom = room;
      document.body.style.paddingBottom = room;
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.style.scrollPaddingBottom = "";
      document.body.style.paddingBottom = "";
    };
  }, []);
}

/** The result of the last action: announced when it changes, and kept in view while the page scrolls. */
function Message({ tone, text, onDismiss }: { tone: "error" | "ok"; text: string; onDismiss: () => void }) {
  return (
    <div class={`banner ${tone}`}>
      <span class="banner-text">{text}</span>
      <button {...focusKey(`dismiss:${tone}`)} type="button" class="banner-dismiss" aria-label="Dismiss" title="Dismiss" onClick={onDismiss} />
    </div>
  );
}

function TokenForm(props: Pick<BannersProps, "tokenInput" | "saving" | "onTokenInput" | "onSaveToken">) {
  return (
    <form
      {...focusKey("token-form")}
      class="token-form"
      onSubmit={(event) => {
        event.preventDefault();
        props.onSaveToken();
      }}
    >
      <input
        class="token-input"
        type="password"
        autocomplete="off"
        spellcheck={false}
        placeholder="operator token"
        value={props.tokenInput}
        onInput={(event) => props.onTokenInput((event.currentTarget as HTMLInputElement).value)}
      />
      <button type="submit" class="primary" disabled={props.saving || props.tokenInput.trim() === ""}>
        {props.saving ? "Saving…" : "Save token"}
      </button>
    </form>
  );
}

/** The banners between the header and the working area, in their fixed order. */
export function Banners(props: BannersProps) {
  const messages = useRef<HTMLDivElement>(null);
  useScrollPaddingFor(messages);
  // A banner that its button closed (or whose work is done) takes the button with it: the focus
  // goes to the next button of its kind (the next failed job's close button), else to the page's heading.
  const box = useRef<HTMLDivElement>(null);
  const noHeading = useRef<HTMLElement>(null);
  useFocusKeeper(box, props.heading ?? noHeading, { nextOfKind: true });
  const tokenButtons = (retryLabel: string, pasteLabel: string) => (
    <>
      <div class="row-actions">
        <button {...focusKey("refetch-token")} type="button" class="primary" disabled={props.refetching} onClick={props.onRefetch}>
          {props.refetching ? "Re-reading…" : retryLabel}
        </button>
        <button {...focusKey("paste-token")} type="button" onClick={props.onShowTokenForm}>
          {pasteLabel}
        </button>
      </div>
      {props.tokenFormShown ? <TokenForm {...props} /> : null}
    </>
  );
  return (
    <div class="banners" ref={box}>
      {props.choiceStored ? (
        <JobsBanner jobs={props.jobs} target={props.jobTarget} dismissed={props.dismissedJobs} onDismiss={props.onDismissJob} />
      ) : null}
      {props.offline && !props.runtimeOffline ? (
        <div class="banner offline" role="alert">
          <strong>{props.activeRemote ? "Remote runtime degraded." : "Quarnvale backend unavailable."}</strong>
          {offlineText(props.activeRemote, props.errorText)}
        </div>
      ) : null}
      {props.runtimeOffline && props.setupState !== "failed" ? (
        <div class="banner offline">
          <strong>Quarnvale runtime offline.</strong> {runtimeOfflineText(props.distro)}{" "}
          <button {...focusKey("start-runtime")} type="button" class="primary" disabled={props.starting} onClick={props.onStartRuntime}>
            {props.starting ? "Starting runtime…" : "Start runtime"}
          </button>
        </div>
      ) : null}
      {props.tokenNeeded && !props.tokenMismatch ? (
        <div class="banner token">
          <strong>Operator token needed.</strong> The runtime is connected, but the automatic token read from the WSL2
          distro did not return a usable token. Network approvals stay disabled until a token is stored — no doomed
          policy requests are sent in the meantime (the token is stored only on this host and never displayed except
          on demand).
          {tokenButtons("Retry", "Paste manually")}
        </div>
      ) : null}
      {props.tokenMismatch ? (
        <div class="banner token">
          <strong>Token mismatch.</strong> The stored operator token was rejected by the policy service (it may have
          been rotated). Re-fetch the current token from the WSL2 distro or paste it.
          {tokenButtons("Re-fetch", "Paste")}
        </div>
      ) : null}
      {props.revealedToken !== "" ? (
        <div class="banner ok">
          <strong>Operator token (revealed on demand).</strong> Shown in memory only — never persisted by the UI, never
          logged; its only channel is the loopback policy header.
          <div class="row-actions">
            <code class="token-reveal-value">{props.revealedToken}</code>
            <button {...focusKey("copy-token")} type="button" onClick={props.onCopyToken}>
              Copy
            </button>
            <button {...focusKey("hide-token")} type="button" onClick={props.onHideToken}>
              Hide
            </button>
          </div>
        </div>
      ) : null}
      {/* The live regions stay in the page, so that a screen reader hears every new text put into them.
          Each new text comes in a new element (keyed by it): WebKitGTK can drop the repaint of text changed
          in place in a pinned layer when the same update moves it, and the window then kept showing the
          old text. */}
      <div class="banner-messages" ref={messages}>
        <div role="alert">
          {props.errorText !== "" && !props.offline && props.choiceStored ? (
            <Message key={props.errorText} tone="error" text={props.errorText} onDismiss={props.onDismissError} />
          ) : null}
        </div>
        <div role="status">
          {props.notice !== "" && props.choiceStored ? (
            <Message key={props.notice} tone="ok" text={props.notice} onDismiss={props.onDismissNotice} />
          ) : null}
        </div>
      </div>
    </div>
  );
}
