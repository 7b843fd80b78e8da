import { useRef } from "preact/hooks";
import type { Image, PendingRequest, Silo } from "../backend";
import { FOCUS_KEY, useFocusKeeper, useFocusOnArrival } from "./focusKeeper";
import { SiloCard } from "./SiloCard";

/** Sorted copy of the silos, kept when the trimmed, lower-cased filter is in the id or the status. */
export function filterSilos(silos: readonly Silo[], filter: string): Silo[] {
  const needle = filter.trim().toLowerCase();
  return [...silos]
    .sort((a, b) => a.id.localeCompare(b.id))
    .filter(
      (silo) =>
        needle === "" ||
        silo.id.toLowerCase().includes(needle) ||
        String(silo.status ?? "").toLowerCase().includes(needle),
    );
}

export interface SiloStatsProps {
  silos: readonly Silo[];
  pendingCount: number;
  /** False while no silo list of the target has been read: a count of nothing read is not 0. */
  loaded: boolean;
}

export function SiloStats({ silos, pendingCount, loaded }: SiloStatsProps) {
  const figure = (n: number) => (loaded ? String(n) : "—");
  return (
    <section class="stats">
      <div class="stat">
        <strong>{figure(silos.length)}</strong>
        <span>Total silos</span>
      </div>
      <div class="stat">
        <strong>{figure(silos.filter((s) => s.status === "running").length)}</strong>
        <span>Running now</span>
      </div>
      <div class="stat">
        <strong>{figure(pendingCount)}</strong>
        <span>Pending approvals</span>
      </div>
    </section>
  );
}

export function SiloListLoading() {
  return <section class="card compact empty-card">Loading silos…</section>;
}

/**
 * Stands where the list would be while no list of the target has been read and
 * no read is known to be under way with a chance: a failed read shows its error,
 * and a read waiting on a local runtime that the facts say is offline says so.
 */
export function SiloListUnread({ error }: { error: string | null }) {
  return (
    <section class="card compact empty-card list-unread">
      {error === null ? (
        "Silos not read yet: the local runtime is offline."
      ) : (
        <>
          <strong>The silo list could not be read.</strong> <span class="list-error">{error}</span>
        </>
      )}
    </section>
  );
}

/** Over a list that the latest read could not renew: when it was read and why it is not newer. */
export function SiloListStale({ error, readAt }: { error: string; readAt: Date }) {
  return (
    <p class="list-stale">
      Showing the silo list read at {readAt.toLocaleTimeString()} — reading it again failed:{" "}
      <span class="list-error">{error}</span>
    </p>
  );
}

export interface SiloListProps {
  silos: readonly Silo[];
  images: readonly Image[];
  pending: readonly PendingRequest[];
  /** Busy label per silo id. */
  busy: Readonly<Record<string, string>>;
  filter: string;
  onFilter: (text: string) => void;
  /** Name of the active remote runtime; none while the local runtime is the target. */
  remoteName?: string | null;
  onOpen: (id: string) => void;
  /**
   * Where a focus that the detail view dropped goes when the list comes back: the card
   * of the silo shown last (the heading when it is no longer listed), or the heading
   * (that silo was destroyed); none at a first showing.
   */
  returnTo?: { silo: string } | "heading" | null;
}

export function SiloList({ silos, images, pending, busy, filter, onFilter, remoteName, onOpen, returnTo }: SiloListProps) {
  const shown = filterSilos(silos, filter);
  const remote = remoteName !== undefined && remoteName !== null;
  const heading = useRef<HTMLHeadingElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  useFocusKeeper(grid, heading);
  useFocusOnArrival(() =>
    returnTo === undefined || returnTo === null
      ? null
      : returnTo === "heading"
        ? heading.current
        : ([...(grid.current?.querySelectorAll<HTMLElement>(`[${FOCUS_KEY}]`) ?? [])].find(
            (card) => card.getAttribute(FOCUS_KEY) === `silo:${returnTo.silo}`,
          ) ?? heading.current),
  );
  return (
    <section>
      <div class="section-heading">
        <div>
          <p>{remote ? "REMOTE RUNTIME" : "LOCAL RUNTIME"}</p>
          <h2 ref={heading} tabIndex={-1}>
            {remote ? `Silos on ${remoteName}` : "Silos"}
          </h2>
        </div>
        <input
          class="search"
          type="search"
          placeholder="Filter silos…"
          aria-label="Filter silos"
          value={filter}
          onInput={(e) => onFilter((e.currentTarget as HTMLInputElement).value)}
        />
      </div>
      <div class="grid" ref={grid}>
        {shown.map((silo) => (
          <SiloCard
            key={silo.id}
            silo={silo}
            image={images.find((img) => img.id === silo.image_id) ?? null}
            pendingCount={pending.filter((p) => p.request?.workspace_id === silo.id).length}
            selected={false}
            busy={busy[silo.id] ?? ""}
            onOpen={() => onOpen(silo.id)}
          />
        ))}
        {shown.length === 0 ? (
          <div class="card empty-card">
            {silos.length > 0 ? "No silos match the filter." : "No silos on this host yet. Create one to get started."}
          </div>
        ) : null}
      </div>
    </section>
  );
}
