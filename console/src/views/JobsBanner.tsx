import type { JobSnapshot } from "../backend";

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

/** The jobs worth showing: not succeeded, one per kind/state/error, at most five. */
export function selectJobs(jobs: readonly JobSnapshot[] | null | undefined): JobSnapshot[] {
  const taken: JobSnapshot[] = [];
  const keys = new Set<string>();
  for (const job of jobs ?? []) {
    if (taken.length >= MAX_ROWS) break;
    if (job.state === "succeeded") continue;
    const key = `${job.kind}|${job.state}|${job.error ?? ""}`;
    if (keys.has(key)) continue;
    keys.add(key);
    taken.push(job);
  }
  return taken;
}

export function JobsBanner({ jobs }: { jobs: readonly JobSnapshot[] | null | undefined }) {
  const shown = selectJobs(jobs);
  if (shown.length === 0) return null;
  return (
    <div class="banner jobs">
      {shown.map((job) => (
        <div key={job.id} class={`job ${job.state}`}>
          {job.state === "queued" || job.state === "running" ? (
            <span class="spin" aria-hidden="true">
              ↻
            </span>
          ) : null}
          <span class="job-label">{jobKindLabel(job)}</span>
          {job.stage ? <span class="job-stage">— {job.stage}</span> : null}
          {typeof job.progress === "number" && job.progress < 100 ? (
            <span class="job-progress">{job.progress}%</span>
          ) : null}
          {job.error ? <span class="job-error"> {job.error}</span> : null}
        </div>
      ))}
    </div>
  );
}
