import { afterEach, describe, expect, it, vi } from "vitest";
import { SiloCard } from "./SiloCard";
import { SiloList, SiloStats, filterSilos } from "./SiloList";
import { piImage, pendingRequest, silo } from "./fixtures";
import { cleanup, click, mount, text, typeInto } from "./testing";

afterEach(cleanup);

const world = [
  silo({ id: "pi-work", status: "stopped" }),
  silo({ id: "research-pi", status: "running" }),
  silo({ id: "alpha", status: "running" }),
  silo({ id: "beta", status: "failed" }),
];

describe("filterSilos", () => {
  it.each([
    ["", ["alpha", "beta", "pi-work", "research-pi"]],
    ["   ", ["alpha", "beta", "pi-work", "research-pi"]],
    ["RUNN", ["alpha", "research-pi"]],
    [" Pi ", ["pi-work", "research-pi"]],
    ["fail", ["beta"]],
    ["zzz", []],
  ])("filter %j keeps %j", (filter, ids) => {
    expect(filterSilos(world, filter).map((s) => s.id)).toEqual(ids);
  });

  it("sorts a copy and leaves the caller's list in its order", () => {
    const list = [...world];
    filterSilos(list, "");
    expect(list.map((s) => s.id)).toEqual(world.map((s) => s.id));
  });
});

const listProps = {
  images: [piImage],
  pending: [],
  busy: {},
  filter: "",
  onFilter: () => {},
  onOpen: () => {},
};

describe("SiloList", () => {
  it.each([
    [world, "zzz", "No silos match the filter."],
    [[], "", "No silos on this host yet. Create one to get started."],
  ])("empty grid text", (silos, filter, message) => {
    const { host } = mount(<SiloList {...listProps} silos={silos} filter={filter} />);
    expect(text(host.querySelector(".empty-card"))).toBe(message);
    expect(host.querySelectorAll(".silo-card")).toHaveLength(0);
  });

  it("heads the list by the runtime target", () => {
    const local = mount(<SiloList {...listProps} silos={world} />);
    expect(text(local.host.querySelector(".section-heading"))).toBe("LOCAL RUNTIMESilos");
    const remote = mount(<SiloList {...listProps} silos={world} remoteName="build-server" />);
    expect(text(remote.host.querySelector(".section-heading"))).toBe("REMOTE RUNTIMESilos on build-server");
  });

  it("reports filter typing and card opening", () => {
    const onFilter = vi.fn();
    const onOpen = vi.fn();
    const { host } = mount(<SiloList {...listProps} silos={world} onFilter={onFilter} onOpen={onOpen} />);
    const search = host.querySelector("input")!;
    expect(search.placeholder).toBe("Filter silos…");
    typeInto(search, "pi");
    expect(onFilter).toHaveBeenCalledWith("pi");
    click(host.querySelectorAll(".silo-card")[1]);
    expect(onOpen).toHaveBeenCalledWith("beta");
  });

  it("counts each silo's pending requests by workspace id", () => {
    const pending = [
      pendingRequest("r1"),
      pendingRequest("r2", { workspace_id: "pi-work" }),
      pendingRequest("r3", { workspace_id: "pi-work" }),
    ];
    const { host } = mount(<SiloList {...listProps} silos={world} pending={pending} />);
    const cards = [...host.querySelectorAll(".silo-card")];
    const badge = (id: string) => text(cards.find((c) => text(c.querySelector("h3")) === id)!.querySelector(".badges"));
    expect(badge("pi-work")).toBe("2 network requests pending approval");
    expect(badge("research-pi")).toBe("1 network request pending approval");
    expect(badge("alpha")).toBe("");
  });
});

describe("SiloStats", () => {
  it("shows dashes until the first refresh has ended", () => {
    const { host, rerender } = mount(<SiloStats silos={world} pendingCount={4} loaded={false} />);
    expect([...host.querySelectorAll(".stat strong")].map((n) => n.textContent)).toEqual(["—", "—", "—"]);
    rerender(<SiloStats silos={world} pendingCount={4} loaded={true} />);
    expect([...host.querySelectorAll(".stat strong")].map((n) => n.textContent)).toEqual(["4", "2", "4"]);
  });
});

describe("SiloCard", () => {
  it("shows the catalogue name, policy, secret count, update time and busy chip", () => {
    const s = silo({ secret_status: { ALPHA_API_KEY: { configured: true }, X: { configured: false } } });
    const { host } = mount(<SiloCard silo={s} image={piImage} pendingCount={0} busy="Stopping" onOpen={() => {}} />);
    const values = [...host.querySelectorAll("dt")].map((dt) => [dt.textContent, text(dt.nextElementSibling)]);
    expect(values).toEqual([
      ["Image", "Pi coding agent"],
      ["Egress", "deny by default"],
      ["Secrets", "1 configured"],
      ["Updated", new Date(s.updated_at).toLocaleString()],
    ]);
    expect(text(host.querySelector(".badges"))).toBe("Stopping…");
  });

  it("is a button for the keyboard and screen readers: Enter and Space open it", () => {
    const onOpen = vi.fn();
    const { host } = mount(<SiloCard silo={silo()} image={piImage} pendingCount={0} busy="" onOpen={onOpen} />);
    const card = host.querySelector(".silo-card") as HTMLElement;
    expect([card.getAttribute("role"), card.tabIndex]).toEqual(["button", 0]);
    // Each by name, then by place alone (a key that the engine has no name for); "a" opens nothing.
    const presses: KeyboardEventInit[] = [
      { key: "Enter" },
      { key: " " },
      { key: "a" },
      { key: "Unidentified", code: "Enter" },
      { key: "Unidentified", code: "Space" },
      { key: "Unidentified", code: "KeyA" },
    ];
    for (const press of presses) card.dispatchEvent(new KeyboardEvent("keydown", { ...press, bubbles: true, cancelable: true }));
    expect(onOpen).toHaveBeenCalledTimes(4);
  });

  it("falls back to the image id and leaves out an empty update time", () => {
    const s = silo({ updated_at: "", secret_names: ["A", "B"] });
    const { host } = mount(<SiloCard silo={s} image={null} pendingCount={0} busy="" onOpen={() => {}} />);
    const labels = [...host.querySelectorAll("dt")].map((dt) => dt.textContent);
    expect(labels).toEqual(["Image", "Egress", "Secrets"]);
    expect(text(host.querySelector("dd"))).toBe("pi-agent");
    expect(text(host.querySelectorAll("dd")[2])).toBe("2 configured");
  });
});

describe("SiloList back from a detail view", () => {
  const list = (returnTo: { silo: string } | "heading" | null) => (
    <SiloList silos={world} images={[piImage]} pending={[]} busy={{}} filter="" onFilter={vi.fn()} onOpen={vi.fn()} returnTo={returnTo} />
  );
  it.each([
    ["the card of the silo shown", { silo: "beta" }, "beta"],
    ["the list's heading when that silo is gone", { silo: "gone" }, "heading"],
    ["the list's heading after a destroy, while the card is still listed", "heading", "heading"],
    ["nothing at a first showing", null, "page"],
  ] as const)("takes the dropped focus to %s", (_name, returnTo, expected) => {
    (document.activeElement as HTMLElement | null)?.blur();
    const { host } = mount(list(returnTo));
    const at = document.activeElement;
    if (expected === "page") expect(at).toBe(document.body);
    else if (expected === "heading") expect(at).toBe(host.querySelector("h2"));
    else expect(at?.querySelector("h3")?.textContent).toBe(expected);
  });
});
