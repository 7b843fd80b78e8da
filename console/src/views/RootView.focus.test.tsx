// Where the focus goes when a dialog of the page closes, with the page around it.
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { runtimeEntry as runtime } from "./fixtures";
import { host, advance, mount, calls, banners, button, deferred, silo, useRootViewTesting, type FakeHost } from "./rootViewTesting";
import { text } from "./testing";

const fake: FakeHost = vi.hoisted(() => ({ mock: false, progress: null, unsubscribe: null, subscription: null, backend: {} }));
vi.mock("../backend", async (importOriginal) => (await import("./rootViewTesting")).backendStandIn(await importOriginal<object>(), fake));
// The detail view pulls in the terminal widget, which these tests never open.
vi.mock("./SiloDetail", async () => (await import("./rootViewTesting")).siloDetailStandIn());
useRootViewTesting(fake, (await import("./RootView")).RootView);

describe("the focus after a dialog", () => {
  const typeIn = (el: Element, value: string) =>
    act(() => {
      (el as HTMLInputElement).value = value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const submit = (form: Element | null) => act(() => void form!.dispatchEvent(new Event("submit", { cancelable: true })));

  it("after a pairing waits on the Runtime heading, not on the Select that took the place of Pair…", async () => {
    fake.backend.addRemoteRuntime = vi.fn(async () => runtime("a", false));
    await mount();
    const pairButton = button("Pair…")!;
    act(() => pairButton.focus());
    act(() => pairButton.click());
    await advance(0);
    const [address, fingerprint, code] = [...host.querySelectorAll<HTMLInputElement>(".dialog input")];
    expect(document.activeElement).toBe(address);
    typeIn(address, "a.lan:18090");
    typeIn(fingerprint, "a".repeat(32));
    typeIn(code, "H4TV8RN6C");
    const list = deferred<unknown[]>();
    fake.backend.listRuntimes.mockReturnValueOnce(list.promise);
    submit(host.querySelector("form.dialog"));
    await advance(0);
    // The dialog has closed; the list that turns Pair… into Select is still on its way.
    expect(host.querySelector(".dialog")).toBeNull();
    expect(banners()).toEqual(["Paired name-a (a.lan:18090)."]);
    expect(document.activeElement).toBe(pairButton);
    fake.backend.listRuntimes.mockResolvedValue([runtime("a", false)]);
    list.resolve([runtime("a", false)]);
    await advance(0);
    expect(button("Select")).toBeDefined();
    expect(document.activeElement).toBe(host.querySelector(".runtime-section h2"));
    await advance(10_000);
    expect(document.activeElement).toBe(host.querySelector(".runtime-section h2"));
    expect(calls("setActiveRuntime")).toBe(0);
  });

  it("after a destroy goes at once to the silo list's heading, not to the destroyed silo's card", async () => {
    fake.backend.destroySilo = vi.fn(async () => "job-9");
    await mount();
    act(() => (host.querySelector(".silo-card") as HTMLElement).click());
    await advance(0);
    expect(text(host.querySelector(".detail-stub"))).toBe("alpha");
    const destroy = button("stub destroy")!;
    act(() => destroy.focus());
    act(() => destroy.click());
    await advance(0);
    const confirm = host.querySelector<HTMLInputElement>(".dialog input")!;
    expect(document.activeElement).toBe(confirm);
    typeIn(confirm, "alpha");
    // Enter in the field confirms.
    submit(host.querySelector("form.dialog"));
    await advance(0);
    expect(fake.backend.destroySilo).toHaveBeenCalledWith("alpha");
    expect(banners()).toEqual(["Silo alpha destroyed."]);
    // The runtime lists the silo until its destroy job has run.
    expect([...host.querySelectorAll(".silo-card h3")].map((e) => e.textContent)).toEqual(["alpha", "beta"]);
    expect(document.activeElement).toBe(host.querySelector(".section-heading h2"));
    fake.backend.listSilos.mockResolvedValue([silo("beta")]);
    await advance(5_000);
    expect(document.activeElement).toBe(host.querySelector(".section-heading h2"));
  });
});

describe("the focus where its control gave way", () => {
  const escape = () =>
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
  const runtimeHeading = () => host.querySelector(".runtime-section h2");
  const chosen = (choice: string) => async () => {
    const option = [...host.querySelectorAll<HTMLButtonElement>(".first-run-choice button")].find((b) => b.textContent!.startsWith(choice))!;
    act(() => option.focus());
    act(() => option.click());
    await advance(0);
  };
  // The stored runtime choice at the start, what the operator does, and whether the pairing dialog opens (to
  // be closed by Escape): the focus then is on the Runtime heading.
  const cases: Array<[string, string | null, () => Promise<void>, boolean]> = [
    ["Local chosen at the first run", null, chosen("Local"), false],
    ["Remote chosen at the first run, nothing paired", null, chosen("Remote"), true],
    ["the stored choice remote, nothing paired: the dialog opens by itself", "remote", async () => undefined, true],
  ];
  it.each(cases)("%s", async (_name, stored, operate, pairing) => {
    window.localStorage.clear();
    if (stored !== null) window.localStorage.setItem("quarnvale.runtimeChoice", stored);
    await mount();
    await operate();
    if (pairing) {
      expect(host.querySelector(".dialog h2")?.textContent).toBe("Pair a remote runtime");
      expect(document.activeElement).toBe(host.querySelector(".dialog input"));
      escape();
      await advance(0);
      expect(host.querySelector(".dialog")).toBeNull();
    }
    expect(document.activeElement).toBe(runtimeHeading());
  });

  it("Hide on the revealed token leaves the focus on the page's heading", async () => {
    fake.backend.revealOperatorToken = vi.fn(async () => "tok-1");
    await mount();
    act(() => button("Token: reveal")!.click());
    await advance(0);
    const hide = button("Hide")!;
    act(() => hide.focus());
    act(() => hide.click());
    await advance(0);
    expect(host.querySelector(".token-reveal-value")).toBeNull();
    expect(document.activeElement).toBe(host.querySelector("header h1"));
  });
});
