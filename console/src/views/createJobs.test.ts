import { describe, expect, it } from "vitest";
import type { JobSnapshot } from "../backend";
import { readCreateAnswer, settleCreateJobs, type CreateJob } from "./createJobs";

const snapshot = (over: Partial<JobSnapshot>): JobSnapshot => ({
  id: "job-7",
  kind: "siloCreate",
  state: "running",
  startedAt: "2026-01-01T00:00:00Z",
  ...over,
});

describe("create answers", () => {
  it.each<[string, unknown, ReturnType<typeof readCreateAnswer>]>([
    ["a job id", "job-7", { kind: "job", jobId: "job-7" }],
    ["an empty text", "", null],
    ["a silo record", { id: "beta" }, { kind: "silo", id: "beta" }],
    ["a record without id", { name: "x" }, { kind: "silo", id: null }],
    ["nothing", undefined, null],
  ])("%s", (_name, answer, expected) => {
    expect(readCreateAnswer(answer)).toEqual(expected);
  });
});

describe("following create jobs", () => {
  const beta: CreateJob = { jobId: "job-7", requestedId: "beta" };
  const chosen: CreateJob = { jobId: "job-7", requestedId: "" };

  it.each<[string, CreateJob, JobSnapshot[] | undefined, unknown]>([
    ["not listed yet", beta, [], "waiting"],
    ["no jobs in the facts", beta, undefined, "waiting"],
    ["queued", beta, [snapshot({ state: "queued" })], "waiting"],
    ["running", beta, [snapshot({ state: "running", stage: "creating" })], "waiting"],
    ["another job ended", beta, [snapshot({ id: "job-8", state: "failed", error: "x" })], "waiting"],
    [
      "succeeded with the requested id",
      beta,
      [snapshot({ state: "succeeded", summary: "silo beta created" })],
      { ok: true, siloId: "beta", notice: "Silo beta created." },
    ],
    [
      "succeeded, the runtime chose the id",
      chosen,
      [snapshot({ state: "succeeded", subject: "", summary: "silo swift-otter-3 created" })],
      { ok: true, siloId: "swift-otter-3", notice: "Silo swift-otter-3 created." },
    ],
    [
      "succeeded with a summary that names no id",
      chosen,
      [snapshot({ state: "succeeded", subject: "", summary: "silo  created" })],
      { ok: true, siloId: null, notice: "Silo created." },
    ],
    [
      "failed",
      beta,
      [snapshot({ state: "failed", error: "silo beta already exists" })],
      { ok: false, error: "silo beta already exists" },
    ],
    ["cancelled", beta, [snapshot({ state: "cancelled", error: "cancelled" })], { ok: false, error: "cancelled" }],
    ["failed without an error text", chosen, [snapshot({ state: "failed" })], { ok: false, error: "The new silo could not be created." }],
  ])("%s", (_name, job, jobs, expected) => {
    const { waiting, ended } = settleCreateJobs([job], jobs);
    if (expected === "waiting") {
      expect(waiting).toEqual([job]);
      expect(ended).toEqual([]);
    } else {
      expect(waiting).toEqual([]);
      expect(ended).toEqual([{ job, ...(expected as object) }]);
    }
  });

  it("keeps the jobs that still run and ends the others, in their order", () => {
    const jobs = [
      snapshot({ id: "job-3", state: "succeeded", summary: "silo c created" }),
      snapshot({ id: "job-2", state: "running" }),
      snapshot({ id: "job-1", state: "failed", error: "no image" }),
    ];
    const followed = ["job-1", "job-2", "job-3"].map((jobId, i) => ({ jobId, requestedId: "abc"[i] }));
    const { waiting, ended } = settleCreateJobs(followed, jobs);
    expect(waiting.map((j) => j.jobId)).toEqual(["job-2"]);
    expect(ended.map((o) => (o.ok ? o.notice : o.error))).toEqual(["no image", "Silo c created."]);
  });
});
