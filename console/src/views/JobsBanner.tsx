import type { JobSnapshot, RuntimeEntry } from "../backend";
import { FOCUS_KEY } from "./focusKeeper";

const MAX_ROWS = 5;

const LABELS: Record<string, [withSubject: string | null, without: string]> = {
  runtimeStart: [null, "Starting the WSL2 runtime"],
  siloCreate: ["Creating silo ", "Creating silo"],
  siloStart: ["Starting silo ", "Starting silo"],
  siloStop: ["Stopping silo ", "Stopping silo"],
  siloRestart: ["Restarting silo ", "Restarting silo"],
  siloRecover: ["Recovering silo ", "Recovering silo"],
  siloDestroy: ["Destroying silo ", "Destroying silo"],
  imageDownload: ["Downloading silo images: ", "Downloading silo images"],
  setupUninstall: [null, "Uninstalling the Quarnvale runtime"],
};

export function jobKindLabel(job: Pick<JobSnapshot, "kind" | "subject">): string {
  const entry = Object.prototype.hasOwnProperty.call(LABELS, job.kind) ? LABELS[job.kind] : undefined;
  if (!entry) return "";
  const subject = (job.subject ?? "").trim();
  const [prefix, plain] = entry;
  return prefix !== null && subject !== "" ? prefix + subject : plain;
}

/** Where a row's job runs, against the runtime that is the target now. */
export interface JobTarget {
  /** "local" or "remote:<id>". */
  current: string;
  runtimes: readonly Pick<RuntimeEntry, "id" | "name">[] | null | undefined;
}

const ended = (state: string) => state === "failed" || state === "cancelled";

/**
 * The jobs worth showing, newest first: not succeeded, not an ended job that a
 * later job of its key and runtime has since done successfully or is doing
 * now (a retry: one row per start), one per kind/state/error on one runtime,
 * at most five. A row the operator closed stays closed and takes its twins
 * with it.
 */
export function selectJobs(
  jobs: readonly JobSnapshot[] | null | undefined,
  dismissed: ReadonlySet<string> = new Set(),
): JobSnapshot[] {
  const taken: JobSnapshot[] = [];
  const keys = new Set<string>();
  const retried = new Set<string>();
  for (const job of jobs ?? []) {
    if (taken.length >= MAX_ROWS) break;
    const retry = job.key === undefined ? null : `${job.key}|${job.runtime ?? ""}`;
    if (job.state === "succeeded") {
      if (retry !== null) retried.add(retry);
      continue;
    }
    if (retry !== null && ended(job.state) && retried.has(retry)) continue;
    if (retry !== null && !ended(job.state)) retried.add(retry);
    const key = `${job.kind}|${job.state}|${job.error ?? ""}|${job.runtime ?? ""}`;
    if (keys.has(key)) continue;
    keys.add(key);
    if (!dismissed.has(job.id)) taken.push(job);
  }
  return taken;
}

/** "on the local runtime" or "on <name>" for a job of a runtime other than the target; none otherwise. */
export function jobRuntimeText(job: Pick<JobSnapshot, "runtime">, target: JobTarget): string | null {
  const runtime = job.runtime ?? "";
  if (runtime === "" || runtime === target.current) return null;
  if (runtime === "local") return "on the local runtime";
  const id = runtime.startsWith("remote:") ? runtime.slice("remote:".length) : runtime;
  const name = target.runtimes?.find((r) => r.id === id)?.name ?? id;
  return `on remote runtime ${name}`;
}

export interface JobsBannerProps {
  jobs: readonly JobSnapshot[] | null | undefined;
  target: JobTarget;
  /** Ids of the failed or cancelled rows the operator closed. */
  dismissed?: ReadonlySet<string>;
  onDismiss?: (jobId: string) => void;
}

export function JobsBanner({ jobs, target, dismissed, onDismiss }: JobsBannerProps) {
  const shown = selectJobs(jobs, dismissed);
  if (shown.length === 0) return null;
  return (
    <div class="banner jobs">
      {shown.map((job) => {
        const elsewhere = jobRuntimeText(job, target);
        return (
          <div key={job.id} class={`job ${job.state}`}>
            {job.state === "queued" || job.state === "running" ? (
              <span class="spin" aria-hidden="true">
                ↻
              </span>
            ) : null}
            <span class="job-label">{jobKindLabel(job)}</span>
            {elsewhere !== null ? <span class="job-runtime">({elsewhere})</span> : null}
            {/* The stage of an ended job is where it was, not what it does: the error says how it ended. */}
            {job.stage && !ended(job.state) ? <span class="job-stage">— {job.stage}</span> : null}
            {typeof job.progress === "number" && job.progress < 100 ? (
              <span class="job-progress">{job.progress}%</span>
            ) : null}
            {job.error ? <span class="job-error"> {job.error}</span> : null}
            {ended(job.state) && onDismiss ? (
              <button
                {...{ [FOCUS_KEY]: `dismiss-job:${job.id}` }}
                type="button"
                class="banner-dismiss"
                aria-label="Dismiss"
                title="Dismiss"
                onClick={() => onDismiss(job.id)}
              />
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
