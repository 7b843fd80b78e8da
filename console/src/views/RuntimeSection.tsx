import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import type { RuntimeEntry } from "../backend";
import { FOCUS_KEY, useFocusKeeper, useFocusOnArrival } from "./focusKeeper";
import { CONNECTION_STATES, type ConnectionState, type LocalRuntimeOption, type RemoteRuntimeOption } from "./runtimeChoice";

export interface RuntimeSectionProps {
  local: LocalRuntimeOption;
  remote: RemoteRuntimeOption;
  runtimes: RuntimeEntry[] | null;
  activeRemoteId: string | null;
  statuses: Record<string, ConnectionState>;
  selecting: boolean;
  pairTestingId: string | null;
  onSelectLocal: () => void;
  onStartLocal: () => void;
  onSelectRemote: () => void;
  onTest: (id: string) => void;
  onRemove: (id: string) => void;
  /** Takes the section's heading, for the page to put a focus on that has nowhere else to go. */
  heading?: { current: HTMLHeadingElement | null };
  /** The section takes the place of what held the focus (the first-run choice): its heading takes the focus. */
  focusOnArrival?: boolean;
}

function pairedDate(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleDateString();
}

function OptionBox(props: {
  name: string;
  option: LocalRuntimeOption | RemoteRuntimeOption;
  children: ComponentChildren;
}) {
  const { option } = props;
  return (
    <div class={option.active ? "runtime-option active" : "runtime-option"} role="group" aria-label={props.name}>
      <div class="runtime-meta">
        <strong>{option.title}</strong>
        <small>{option.detail}</small>
      </div>
      <div class="runtime-actions">
        <span class={`state ${option.stateClass}`}>{option.stateLabel}</span>
        {props.children}
      </div>
    </div>
  );
}

export function RuntimeSection(props: RuntimeSectionProps) {
  const { local, remote, runtimes } = props;
  const listed = runtimes !== null && runtimes.length > 0;
  // A Select or Start runtime that has done its work goes away: the focus then
  // waits on the section's heading, not on the button that took its place.
  const ownHeading = useRef<HTMLHeadingElement>(null);
  const heading = props.heading ?? ownHeading;
  const box = useRef<HTMLElement>(null);
  useFocusKeeper(box, heading);
  useFocusOnArrival(() => (props.focusOnArrival ? heading.current : null));
  // The element's key goes beside the spread: a key inside spread props is no key to the renderer.
  const focusKey = (name: string) => ({ [FOCUS_KEY]: name });
  return (
    <section class="card compact runtime-section" aria-label="Runtime" ref={box}>
      <div>
        <h2 ref={heading} tabIndex={-1}>
          Runtime
        </h2>
        <p class="runtime-choice-hint">Choose which runtime hosts your silos — the active one is highlighted.</p>
      </div>
      <div class="runtime-options">
        <OptionBox name="Local runtime" option={local}>
          {!local.active ? (
            <button key="select-local" {...focusKey("select-local")} type="button" class="primary" disabled={props.selecting} onClick={props.onSelectLocal}>
              Select
            </button>
          ) : null}
          {local.startable ? (
            <button key="start-local" {...focusKey("start-local")} type="button" disabled={local.starting} onClick={props.onStartLocal}>
              {local.starting ? "Starting…" : "Start runtime"}
            </button>
          ) : null}
        </OptionBox>
        <OptionBox name="Remote runtime" option={remote}>
          {/* Two actions, two buttons: a focus on "Pair…" never stays on the "Select" that a pairing puts in its place. */}
          {!remote.active ? (
            <button
              key={listed ? "select-remote" : "pair-remote"}
              {...focusKey(listed ? "select-remote" : "pair-remote")}
              type="button"
              class="primary"
              disabled={props.selecting}
              onClick={props.onSelectRemote}
            >
              {listed ? "Select" : "Pair…"}
            </button>
          ) : null}
        </OptionBox>
      </div>
      {listed ? (
        <div class="runtime-subsection">
          {runtimes.map((entry) => {
            const state = Object.prototype.hasOwnProperty.call(props.statuses, entry.id)
              ? CONNECTION_STATES[props.statuses[entry.id]]
              : { label: "Paired", className: "policy" };
            return (
              <div class="runtime-row" key={entry.id}>
                <div class="runtime-meta">
                  <strong>
                    {entry.id === props.activeRemoteId ? "● " : ""}
                    {entry.name}
                  </strong>
                  <small>
                    {entry.address} · paired {pairedDate(entry.paired_at)}
                  </small>
                </div>
                <div class="runtime-actions">
                  <span class={`state ${state.className}`}>{state.label}</span>
                  <button
                    {...focusKey(`test:${entry.id}`)}
                    type="button"
                    disabled={props.pairTestingId !== null || props.selecting}
                    onClick={() => props.onTest(entry.id)}
                  >
                    {entry.id === props.pairTestingId ? "Testing…" : "Test pairing"}
                  </button>
                  <button
                    {...focusKey(`remove:${entry.id}`)}
                    type="button"
                    class="danger"
                    disabled={props.selecting}
                    onClick={() => props.onRemove(entry.id)}
                  >
                    Remove
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      ) : null}
    </section>
  );
}
