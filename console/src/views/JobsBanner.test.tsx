import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import type { JobSnapshot } from "../backend";
import { JobsBanner, jobKindLabel, selectJobs } from "./JobsBanner";

const job = (id: string, over: Partial<JobSnapshot> = {}): JobSnapshot => ({
  id,
  kind: "siloStart",
  state: "running",
  startedAt: "2026-12-18T10:00:00Z",
  ...over,
});

let host: HTMLElement | null = null;
function show(jobs: JobSnapshot[] | undefined) {
  host = document.createElement("div");
  render(<JobsBanner jobs={jobs} />, host);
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

  it("a failed job without error and one with an empty error are the same row", () => {
    expect(selectJobs([job("1", { state: "failed" }), job("2", { state: "failed", error: "" })])).toHaveLength(1);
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
});
