import { render } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { JobSnapshot } from "../backend";
import { JobsBanner, jobKindLabel, jobRuntimeText, selectJobs, type JobTarget } from "./JobsBanner";

const job = (id: string, over: Partial<JobSnapshot> = {}): JobSnapshot => ({
  id,
  kind: "siloStart",
  state: "running",
  startedAt: "2026-12-18T10:00:00Z",
  ...over,
});

let host: HTMLElement | null = null;
const onLocal: JobTarget = { current: "local", runtimes: [{ id: "rt-1", name: "build-server" }] };
function show(jobs: JobSnapshot[] | undefined, target: JobTarget = onLocal, onDismiss?: (id: string) => void) {
  host = document.createElement("div");
  render(<JobsBanner jobs={jobs} target={target} onDismiss={onDismiss} />, host);
  return host;
}
afterEach(() => {
  if (host) render(null, host);
  host = null;
});

describe("jobKindLabel", () => {
  it.each([
    ["runtimeStart", "x", "Starting the WSL2 runtime"],
    ["runtimeStart", undefined, "Starting the WSL2 runtime"],
    ["siloCreate", " alpha ", "Creating silo alpha"],
    ["siloCreate", "   ", "Creating silo"],
    ["siloStart", "alpha", "Starting silo alpha"],
    ["siloStop", undefined, "Stopping silo"],
    ["siloRestart", "alpha", "Restarting silo alpha"],
    ["siloRecover", "", "Recovering silo"],
    ["siloDestroy", "alpha", "Destroying silo alpha"],
    ["imageDownload", "pi", "Downloading silo images: pi"],
    ["imageDownload", undefined, "Downloading silo images"],
    ["setupUninstall", "x", "Uninstalling the Quarnvale runtime"],
    ["somethingNew", "x", ""],
    ["toString", "x", ""],
  ])("%s with subject %j", (kind, subject, label) => {
    expect(jobKindLabel({ kind, subject })).toBe(label);
  });
});

describe("job selection", () => {
  it("drops succeeded jobs and repeats of kind, state and error", () => {
    const picked = selectJobs([
      job("1", { state: "succeeded" }),
      job("2", { state: "failed", subject: "a", error: "boom" }),
      job("3", { state: "failed", subject: "b", error: "boom" }),
      job("4", { state: "failed", subject: "a", error: "other" }),
      job("5", { state: "running" }),
      job("6", { state: "running", subject: "other" }),
    ]);
    expect(picked.map((j) => j.id)).toEqual(["2", "4", "5"]);
  });

  it("keeps the first five distinct jobs", () => {
    const kinds = ["runtimeStart", "siloCreate", "siloStart", "siloStop", "siloRestart", "siloRecover", "siloDestroy", "imageDownload"];
    const picked = selectJobs(kinds.map((kind, i) => job(String(i), { kind, state: i % 2 ? "queued" : "running" })));
    expect(picked.map((j) => j.id)).toEqual(["0", "1", "2", "3", "4"]);
  });

  // Newest first, as the job list comes: a later job is one further up.
  const create = (id: string, state: string, runtime = "local", over: Partial<JobSnapshot> = {}) =>
    job(id, { kind: "siloCreate", subject: "alpha", key: "silo-create:alpha", runtime, state, ...over });
  it.each<[string, JobSnapshot[], string[]]>([
    ["a failure that a later job of its key and runtime did", [create("2", "succeeded"), create("1", "failed")], []],
    ["a cancelled one too", [create("2", "succeeded"), create("1", "cancelled")], []],
    ["not when the success came first", [create("2", "failed"), create("1", "succeeded")], ["2"]],
    ["not when the later job ran on another runtime", [create("2", "succeeded", "remote:rt-1"), create("1", "failed")], ["1"]],
    ["not when the later job has another key", [create("2", "succeeded", "local", { key: "silo-create:beta" }), create("1", "failed")], ["1"]],
    // Creates without an id share a key and are not deduplicated: one may still run beside a finished one.
    ["never a job still under way", [create("2", "succeeded"), create("1", "running")], ["1"]],
    ["never a job whose key is not known", [create("2", "succeeded"), create("1", "failed", "local", { key: undefined })], ["1"]],
    // A start that failed and the start made after it are one row: the one under way.
    ["a failure whose retry is running", [create("2", "running"), create("1", "failed")], ["2"]],
    ["a failure whose retry is queued", [create("2", "queued"), create("1", "failed")], ["2"]],
    ["not when the retry runs on another runtime", [create("2", "running", "remote:rt-1"), create("1", "failed")], ["2", "1"]],
    ["not a failure newer than the job under way", [create("2", "failed"), create("1", "running")], ["2", "1"]],
  ])("drops %s", (_name, jobs, ids) => {
    expect(selectJobs(jobs).map((j) => j.id)).toEqual(ids);
  });

  it("the same failure on two runtimes is a row for each", () => {
    const failed = (id: string, runtime: string) => job(id, { state: "failed", error: "boom", runtime });
    expect(selectJobs([failed("1", "local"), failed("2", "remote:rt-1"), failed("3", "local")]).map((j) => j.id)).toEqual(["1", "2"]);
  });

  it("a failed job without error and one with an empty error are the same row", () => {
    expect(selectJobs([job("1", { state: "failed" }), job("2", { state: "failed", error: "" })])).toHaveLength(1);
  });
});

describe("closed rows", () => {
  const failed = (id: string, error: string, subject = "a") => job(id, { state: "failed", error, subject });
  it("stay closed with the twins they stood for, and let the other rows be", () => {
    const jobs = [failed("1", "boom"), failed("2", "boom", "b"), failed("3", "other"), job("4")];
    expect(selectJobs(jobs, new Set(["1"])).map((j) => j.id)).toEqual(["3", "4"]);
  });
});

describe("jobRuntimeText", () => {
  const onRemote: JobTarget = { current: "remote:rt-1", runtimes: onLocal.runtimes };
  it.each<[string, string | undefined, JobTarget, string | null]>([
    ["a job of no runtime", undefined, onRemote, null],
    ["a job of the target", "remote:rt-1", onRemote, null],
    ["a local job while a remote runtime is the target", "local", onRemote, "on the local runtime"],
    ["a remote job while the local runtime is the target", "remote:rt-1", onLocal, "on remote runtime build-server"],
    ["a job of a runtime no longer listed", "remote:rt-9", onLocal, "on remote runtime rt-9"],
    ["a job of another remote runtime", "remote:rt-9", onRemote, "on remote runtime rt-9"],
  ])("%s", (_name, runtime, target, text) => {
    expect(jobRuntimeText({ runtime }, target)).toBe(text);
  });
});

describe("JobsBanner", () => {
  it("shows nothing without jobs worth showing", () => {
    expect(show(undefined).innerHTML).toBe("");
    expect(show([job("1", { state: "succeeded" })]).innerHTML).toBe("");
  });

  it("renders spinner, label, stage, progress and error per state", () => {
    const el = show([
      job("1", { state: "running", subject: "alpha", stage: "pulling", progress: 0 }),
      job("2", { kind: "imageDownload", state: "running", progress: 100 }),
      job("3", { kind: "siloStop", state: "cancelled", error: "cancelled" }),
    ]);
    const rows = [...el.querySelectorAll(".job")];
    expect(rows.map((r) => r.className)).toEqual(["job running", "job running", "job cancelled"]);
    expect(rows[0].textContent).toBe("↻Starting silo alpha— pulling0%");
    expect(rows[0].querySelector(".spin")?.getAttribute("aria-hidden")).toBe("true");
    expect(rows[1].querySelector(".job-progress")).toBeNull();
    expect(rows[2].querySelector(".spin")).toBeNull();
    expect(rows[2].querySelector(".job-error")?.textContent).toBe(" cancelled");
  });

  it("shows no stage on an ended row, and a close button on ended rows alone", () => {
    const onDismiss = vi.fn();
    const el = show(
      [
        job("1", { kind: "runtimeStart", state: "running", stage: "waiting for the in-distro bridge" }),
        job("2", { kind: "siloStop", state: "failed", stage: "waiting for the in-distro bridge", error: "bridge down" }),
      ],
      onLocal,
      onDismiss,
    );
    const rows = [...el.querySelectorAll(".job")];
    expect(rows.map((r) => r.textContent)).toEqual([
      "↻Starting the WSL2 runtime— waiting for the in-distro bridge",
      "Stopping silo bridge down",
    ]);
    expect(rows.map((r) => r.querySelectorAll("button").length)).toEqual([0, 1]);
    const close = rows[1].querySelector("button")!;
    expect(close.getAttribute("aria-label")).toBe("Dismiss");
    close.click();
    expect(onDismiss).toHaveBeenCalledWith("2");
  });

  it("says which runtime another runtime's job is on", () => {
    const el = show(
      [job("1", { subject: "alpha", state: "failed", error: "boom", runtime: "local" }), job("2", { subject: "orion", runtime: "remote:rt-1" })],
      { current: "remote:rt-1", runtimes: onLocal.runtimes },
    );
    expect([...el.querySelectorAll(".job")].map((r) => r.textContent)).toEqual([
      "Starting silo alpha(on the local runtime) boom",
      "↻Starting silo orion",
    ]);
  });
});
