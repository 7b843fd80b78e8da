import type { Image, Silo } from "../backend";
import { configuredSecretNames } from "../backend";
import { isKey } from "../keys";
import { AgentStateChip, BusyChip, CountChip, PolicyChip, SiloStatusChip, formatDateTime } from "./common";
import { FOCUS_KEY } from "./focusKeeper";

export interface SiloCardProps {
  silo: Silo;
  image?: Image | null;
  pendingCount: number;
  selected?: boolean;
  busy: string;
  onOpen: () => void;
}

export function SiloCard({ silo, image, pendingCount, selected, busy, onOpen }: SiloCardProps) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (isKey(event, "Enter") || isKey(event, " ")) {
      event.preventDefault();
      onOpen();
    }
  };
  return (
    <article
      class={`card compact silo-card${selected ? " selected" : ""}`}
      role="button"
      tabIndex={0}
      {...{ [FOCUS_KEY]: `silo:${silo.id}` }}
      onClick={onOpen}
      onKeyDown={onKeyDown}
    >
      <div class="row">
        <h3>{silo.id}</h3>
        <div class="row" style={{ gap: "6px", justifyContent: "flex-end" }}>
          <AgentStateChip state={silo.agent_status} />
          <SiloStatusChip status={silo.status} />
        </div>
      </div>
      <dl>
        <div>
          <dt>Image</dt>
          <dd>{image ? image.name : silo.image_id}</dd>
        </div>
        <div>
          <dt>Egress</dt>
          <dd>
            <PolicyChip policy={silo.egress_policy} />
          </dd>
        </div>
        <div>
          <dt>Secrets</dt>
          <dd>{`${configuredSecretNames(silo).length} configured`}</dd>
        </div>
        {silo.updated_at ? (
          <div>
            <dt>Updated</dt>
            <dd>{formatDateTime(silo.updated_at)}</dd>
          </div>
        ) : null}
      </dl>
      <div class="badges">
        <CountChip
          count={pendingCount}
          tone="warning"
          label={pendingCount === 1 ? "network request pending approval" : "network requests pending approval"}
        />
        {busy ? <BusyChip label={busy} /> : null}
      </div>
    </article>
  );
}
