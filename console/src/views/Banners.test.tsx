import { createRef, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Banners, IntegrityBanner, offlineText, runtimeOfflineText, type BannersProps } from "./Banners";
import { distroStateOf } from "./derived";

const base: BannersProps = {
  choiceStored: true,
  jobs: [],
  jobTarget: { current: "local", runtimes: [] },
  offline: false,
  errorText: "",
  notice: "",
  activeRemote: null,
  runtimeOffline: false,
  setupState: "installed",
  distro: "running",
  tokenNeeded: false,
  tokenMismatch: false,
  revealedToken: "",
  starting: false,
  refetching: false,
  saving: false,
  tokenFormShown: false,
  tokenInput: "",
  onStartRuntime: vi.fn(),
  onRefetch: vi.fn(),
  onShowTokenForm: vi.fn(),
  onTokenInput: vi.fn(),
  onSaveToken: vi.fn(),
  onCopyToken: vi.fn(),
  onHideToken: vi.fn(),
  onDismissError: vi.fn(),
  onDismissNotice: vi.fn(),
};

let host: HTMLElement;
afterEach(() => render(null, host));
function mount(over: Partial<BannersProps>) {
  host = document.createElement("div");
  render(<Banners {...base} {...over} />, host);
  return host;
}
/** Each banner as its class and bold lead (or whole text when it has none). */
const shown = (el: HTMLElement) =>
  [...el.querySelectorAll(".banner")].map((b) => `${b.className}: ${b.querySelector("strong")?.textContent ?? b.textContent}`);

const job = { id: "job-1", kind: "siloStart", state: "failed", error: "boom", startedAt: "" };

describe("banner conditions and order", () => {
  it.each<[string, Partial<BannersProps>, string[]]>([
    ["nothing to say", {}, []],
    [
      "everything at once keeps the fixed order",
      {
        jobs: [job],
        offline: true,
        errorText: "gone",
        tokenMismatch: true,
        revealedToken: "tok",
        notice: "Done.",
      },
      [
        "banner jobs: Starting silo boom",
        "banner offline: Quarnvale backend unavailable.",
        "banner token: Token mismatch.",
        "banner ok: Operator token (revealed on demand).",
        "banner ok: Done.",
      ],
    ],
    ["offline puts the error inside its banner", { offline: true, errorText: "gone" }, ["banner offline: Quarnvale backend unavailable."]],
    ["runtime offline hides the offline banner", { offline: true, runtimeOffline: true, errorText: "gone" }, ["banner offline: Quarnvale runtime offline."]],
    ["install failed hides the runtime-offline banner", { runtimeOffline: true, setupState: "failed" }, []],
    ["token needed", { tokenNeeded: true }, ["banner token: Operator token needed."]],
    ["mismatch wins over token needed", { tokenNeeded: true, tokenMismatch: true }, ["banner token: Token mismatch."]],
    ["error banner", { errorText: "bad" }, ["banner error: bad"]],
    ["no choice: no jobs, error or notice", { choiceStored: false, jobs: [job], errorText: "bad", notice: "n", revealedToken: "t" }, ["banner ok: Operator token (revealed on demand)."]],
  ])("%s", (_name, over, expected) => {
    expect(shown(mount(over))).toEqual(expected);
  });
});

describe("banner texts", () => {
  it.each([
    ["running", "WSL reports the distro as running but the runtime services are not reachable."],
    ["stopping", "The WSL2 distro is stopped or stopping — the runtime is recovering."],
    ["stopped", "The WSL2 distro is stopped."],
    [undefined, "The WSL2 distro is stopped."],
  ])("runtime offline with wslState %j", (state, text) => {
    expect(runtimeOfflineText(distroStateOf(state))).toBe(text);
  });

  it.each([
    [null, "", " Retrying every 5 seconds — actions are disabled while offline."],
    [null, "bridge down", " bridge down Retrying every 5 seconds — actions are disabled while offline."],
    [
      { name: "gw", address: "10.0.0.5:18090" },
      "",
      " gw (10.0.0.5:18090) is the active target, but its services are not reachable. Retrying every 5 seconds — silo data is stale until the connection recovers.",
    ],
  ])("offline text for %j with error %j", (remote, error, text) => {
    expect(offlineText(remote, error)).toBe(text);
  });

  it("the local offline banner without an error reads as one sentence", () => {
    expect(mount({ offline: true }).textContent).toBe(
      "Quarnvale backend unavailable. Retrying every 5 seconds — actions are disabled while offline.",
    );
  });

  it("integrity banner only for a mismatch", () => {
    for (const status of ["ok", "missing", undefined]) {
      host = document.createElement("div");
      render(<IntegrityBanner installationStatus={status} />, host);
      expect(host.innerHTML).toBe("");
    }
    render(<IntegrityBanner installationStatus="mismatch" />, host);
    expect(host.querySelector(".banner.integrity")?.getAttribute("role")).toBe("alert");
  });
});

describe("action results", () => {
  it("the error and the notice are live regions that stay in the page, each dismissible", () => {
    const onDismissError = vi.fn();
    const onDismissNotice = vi.fn();
    const el = mount({});
    const alert = el.querySelector('.banner-messages [role="alert"]')!;
    const status = el.querySelector('.banner-messages [role="status"]')!;
    expect([alert.textContent, status.textContent]).toEqual(["", ""]);
    render(<Banners {...base} errorText="deny failed" notice="Approved once." onDismissError={onDismissError} onDismissNotice={onDismissNotice} />, host);
    // The same region elements now hold the texts.
    expect(el.querySelector('[role="alert"]')).toBe(alert);
    expect([alert.textContent, status.textContent]).toEqual(["deny failed", "Approved once."]);
    (alert.querySelector("button") as HTMLButtonElement).click();
    (status.querySelector("button") as HTMLButtonElement).click();
    expect([onDismissError.mock.calls.length, onDismissNotice.mock.calls.length]).toEqual([1, 1]);
    expect(alert.querySelector("button")!.getAttribute("aria-label")).toBe("Dismiss");
  });

  it("the offline banner, which carries the error while offline, is announced too", () => {
    expect(mount({ offline: true, errorText: "gone" }).querySelector(".banner.offline")!.getAttribute("role")).toBe("alert");
  });
});

describe("token controls", () => {
  it("button captions follow the running re-fetch and save", () => {
    const el = mount({ tokenNeeded: true, tokenFormShown: true, refetching: true, saving: true, tokenInput: "x" });
    expect([...el.querySelectorAll("button")].map((b) => [b.textContent, b.disabled])).toEqual([
      ["Re-reading…", true],
      ["Paste manually", false],
      ["Saving…", true],
    ]);
  });

  it("Save token is disabled for blanks", () => {
    const el = mount({ tokenMismatch: true, tokenFormShown: true, tokenInput: "   " });
    const save = [...el.querySelectorAll("button")].find((b) => b.textContent === "Save token")!;
    expect(save.disabled).toBe(true);
    const input = el.querySelector("input.token-input") as HTMLInputElement;
    expect([input.type, input.placeholder, input.getAttribute("autocomplete")]).toEqual(["password", "operator token", "off"]);
  });
});

describe("the focus after a banner's button", () => {
  const failed = (id: string, kind: string) => ({ id, kind, state: "failed", error: `${kind} failed`, startedAt: "" });
  const twoFailed = [failed("job-1", "siloStart"), failed("job-2", "siloStop")];
  const pageHeading = createRef<HTMLHeadingElement>();
  let page: HTMLElement;
  afterEach(() => {
    render(null, page);
    page.remove();
  });
  const show = (over: Partial<BannersProps>) =>
    act(() =>
      render(
        <>
          <h1 ref={pageHeading} tabIndex={-1}>
            Quarnvale
          </h1>
          <Banners {...base} onDismissJob={vi.fn()} {...over} heading={pageHeading} />
        </>,
        page,
      ),
    );
  const dismissOf = (selector: string) => () => page.querySelector<HTMLElement>(`${selector} .banner-dismiss`)!;
  const captioned = (caption: string) => () => [...page.querySelectorAll("button")].find((b) => b.textContent === caption)!;
  // The banners shown, the control pressed, the banners after its action; where the focus lands.
  const cases: Array<[string, Partial<BannersProps>, () => HTMLElement, Partial<BannersProps>, "heading" | (() => HTMLElement)]> = [
    ["the notice closed", { notice: "Done." }, dismissOf(".banner.ok"), {}, "heading"],
    ["the error closed, a notice after it", { errorText: "bad", notice: "Done." }, dismissOf(".banner.error"), { notice: "Done." }, dismissOf(".banner.ok")],
    ["the notice closed, an error before it", { errorText: "bad", notice: "Done." }, dismissOf(".banner.ok"), { errorText: "bad" }, "heading"],
    ["a failed job closed, another after it", { jobs: twoFailed }, dismissOf(".job:first-child"), { jobs: twoFailed, dismissedJobs: new Set(["job-1"]) }, dismissOf(".job")],
    ["the last failed job closed", { jobs: twoFailed }, dismissOf(".job:last-child"), { jobs: twoFailed, dismissedJobs: new Set(["job-2"]) }, "heading"],
    ["Hide on the revealed token", { revealedToken: "tok" }, captioned("Hide"), {}, "heading"],
    ["Save token in the token form", { tokenNeeded: true, tokenFormShown: true, tokenInput: "t" }, () => page.querySelector<HTMLElement>("input.token-input")!, {}, "heading"],
    ["Start runtime", { runtimeOffline: true }, captioned("Start runtime"), {}, "heading"],
  ];
  it.each(cases)("%s", (_name, before, pressed, after, focus) => {
    page = document.createElement("div");
    document.body.append(page);
    show(before);
    const control = pressed();
    act(() => control.focus());
    act(() => control.click());
    show(after);
    expect(document.activeElement).toBe(focus === "heading" ? pageHeading.current : focus());
  });

  it("one failed job closed after another: each close lands on the next row's, the last on the heading", () => {
    page = document.createElement("div");
    document.body.append(page);
    const jobs = [failed("job-1", "siloStart"), failed("job-2", "siloStop"), failed("job-3", "siloRestart")];
    const dismissed = new Set<string>();
    // The page redraws while the click is still on its way up, as an engine does when it runs the
    // queued redraw between the button's handler and the listeners above it.
    const onDismissJob = (id: string) => {
      dismissed.add(id);
      show({ jobs, dismissedJobs: new Set(dismissed), onDismissJob });
    };
    show({ jobs, onDismissJob });
    const dismissOfRow = (id: string) => page.querySelector(`[data-focus-key="dismiss-job:${id}"]`);
    act(() => (dismissOfRow("job-1") as HTMLElement).focus());
    for (const next of ["job-2", "job-3", null]) {
      (document.activeElement as HTMLElement).click();
      expect(document.activeElement).toBe(next === null ? pageHeading.current : dismissOfRow(next));
    }
  });
});
