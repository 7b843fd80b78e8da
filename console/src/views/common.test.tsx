import { afterEach, describe, expect, it } from "vitest";
import { AgentStateChip, CountChip, PolicyChip, SiloStatusChip } from "./common";
import { cleanup, mount } from "./testing";

afterEach(cleanup);

const chip = (host: HTMLElement) => host.querySelector("span");

describe("AgentStateChip", () => {
  it.each([
    ["working", "state agent-state working", "agent working"],
    ["idle", "state agent-state idle", "agent idle"],
    ["starting", "state agent-state starting", "agent starting"],
    ["stopped", "state agent-state stopped", "agent stopped"],
    ["stale", "state agent-state stale", "agent state not updated recently"],
    ["thinking", "state agent-state", "agent thinking"],
  ])("%s gets class %j and tooltip %j", (state, cls, title) => {
    const { host } = mount(<AgentStateChip state={state} />);
    expect(chip(host)?.className).toBe(cls);
    expect(chip(host)?.title).toBe(title);
    expect(chip(host)?.textContent).toBe(state);
  });

  it.each([[null], [undefined], [""]])("shows nothing for %j", (state) => {
    const { host } = mount(<AgentStateChip state={state} />);
    expect(host.innerHTML).toBe("");
  });
});

describe("status, policy and count chips", () => {
  it.each([
    ["running", "state ready"],
    ["failed", "state offline"],
    ["stopped", "state"],
    ["creating", "state"],
  ])("status %s has class %j", (status, cls) => {
    const { host } = mount(<SiloStatusChip status={status} />);
    expect(chip(host)?.className).toBe(cls);
    expect(chip(host)?.textContent).toBe(status);
  });

  it.each([
    ["allow", "state policy ready", "allow by default"],
    ["deny", "state policy", "deny by default"],
  ])("policy %s", (policy, cls, label) => {
    const { host } = mount(<PolicyChip policy={policy} />);
    expect(chip(host)?.className).toBe(cls);
    expect(chip(host)?.textContent).toBe(label);
  });

  it.each([
    [0, undefined, null],
    [-2, "warning" as const, null],
    [2, undefined, "state count"],
    [3, "warning" as const, "state count count-warning"],
  ])("count %d tone %s", (count, tone, cls) => {
    const { host } = mount(<CountChip count={count} label="things" tone={tone} />);
    if (cls === null) {
      expect(host.innerHTML).toBe("");
    } else {
      expect(chip(host)?.className).toBe(cls);
      expect(chip(host)?.textContent).toBe(`${count} things`);
      expect(chip(host)?.title).toBe(`${count} things`);
    }
  });
});
