// The desktop answers create_silo with the id of the job that will create the
// silo, not with the silo. Until that job has succeeded nothing may say the
// silo exists: the console follows the job through the job snapshots of the
// runtime facts and tells the operator how it ended.
import type { JobSnapshot } from "../backend";

/** A create job that the console queued and is waiting for. */
export interface CreateJob {
  jobId: string;
  /** The id the operator asked for, trimmed; empty when the runtime chooses it. */
  requestedId: string;
}

/** What an answer of create_silo tells: a silo made at once, or a queued job. */
export type CreateAnswer = { kind: "silo"; id: string | null } | { kind: "job"; jobId: string };

export function readCreateAnswer(answer: unknown): CreateAnswer | null {
  if (typeof answer === "string") return answer === "" ? null : { kind: "job", jobId: answer };
  if (answer && typeof answer === "object") {
    const id = (answer as { id?: unknown }).id;
    return { kind: "silo", id: typeof id === "string" && id !== "" ? id : null };
  }
  return null;
}

export const CREATE_WITHOUT_ID_NOTICE = "Silo creation started — the runtime will choose the silo id.";

/** The notice while the job runs: it claims nothing about the silo yet. */
export function createStartedNotice(requestedId: string): string {
  return requestedId === "" ? CREATE_WITHOUT_ID_NOTICE : `Silo creation started for ${requestedId}.`;
}

export function createdNotice(id: string | null): string {
  return id ? `Silo ${id} created.` : "Silo created.";
}

/** A job's summary on success, "silo <id> created", names the id the runtime gave the silo. */
function idFromSummary(summary: string | undefined): string | null {
  const match = /^silo (\S+) created$/.exec(summary ?? "");
  return match ? match[1] : null;
}

export type CreateOutcome =
  | { job: CreateJob; ok: true; siloId: string | null; notice: string }
  | { job: CreateJob; ok: false; error: string };

function outcomeOf(job: CreateJob, snapshot: JobSnapshot): CreateOutcome {
  if (snapshot.state === "succeeded") {
    const id = idFromSummary(snapshot.summary) || job.requestedId || snapshot.subject?.trim() || null;
    return { job, ok: true, siloId: id, notice: createdNotice(id) };
  }
  const what = job.requestedId === "" ? "The new silo" : `Silo ${job.requestedId}`;
  return { job, ok: false, error: snapshot.error ? snapshot.error : `${what} could not be created.` };
}

/**
 * Splits the followed jobs by the snapshots of one facts answer: those that
 * ended (succeeded, failed or cancelled) with their outcome, and the rest,
 * still queued, running, or not listed.
 */
export function settleCreateJobs(
  followed: readonly CreateJob[],
  jobs: readonly JobSnapshot[] | null | undefined,
): { waiting: CreateJob[]; ended: CreateOutcome[] } {
  const waiting: CreateJob[] = [];
  const ended: CreateOutcome[] = [];
  for (const job of followed) {
    const snapshot = jobs?.find((s) => s.id === job.jobId);
    if (snapshot && (snapshot.state === "succeeded" || snapshot.state === "failed" || snapshot.state === "cancelled")) {
      ended.push(outcomeOf(job, snapshot));
    } else {
      waiting.push(job);
    }
  }
  return { waiting, ended };
}
