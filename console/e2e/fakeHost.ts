// A stand-in for the shell's injected host object. It runs inside the page
// (serialised by Playwright), so it must not refer to anything outside itself.
/** Runs in the page before its scripts, as the shell's injected script would. */
export function installFakeHost(overrides: Record<string, unknown> = {}) {
  const silo = {
    id: "alpha",
    status: "stopped",
    egress_policy: "deny",
    image_id: "pi-agent",
    variables: {},
    secret_names: [],
    profile_dir: "/p",
    config_dir: "/c",
    work_dir: "/w",
    viewer_port: 0,
    terminal_port: 0,
    container: "quarnvale-alpha",
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    agent_status: null,
    agent_status_at: null,
  };
  const answers: Record<string, unknown> = {
    diagnostics: {
      osName: "windows",
      osVersion: "Windows_NT",
      appVersion: "1.3.5",
      webview2Available: true,
      runtimeSupported: true,
      localRuntimeAvailable: true,
      installationStatus: "ok",
    },
    runtime_facts: {
      wslPresent: true,
      wslState: "running",
      bridgeReachable: true,
      policyReachable: true,
      runtimeConnected: true,
      tokenConfigured: true,
      setupState: "installed",
      jobs: [],
    },
    list_silos: [silo],
    list_images: [],
    list_network_requests: [],
    list_network_audit: [],
    silo_images_status: [{ name: "pi", image: "", size_bytes: 2147483648, state: "missing" }],
    red_team_status: { state: "passed", finished_at: null, detail: null },
    list_runtimes: [],
    start_silo: "job-1",
    ...overrides,
  };
  // The job snapshots of the runtime facts, given on their own.
  if (Array.isArray(overrides.jobs)) answers.runtime_facts = { ...(answers.runtime_facts as object), jobs: overrides.jobs };
  // Commands that fail with the text given, and commands answered later than the others (ms).
  const failures = { ...((overrides.failures as Record<string, string> | undefined) ?? {}) };
  const delays = (overrides.delays as Record<string, number> | undefined) ?? {};
  const log: Array<{ cmd: string; args: unknown }> = [];
  let receive: ((m: unknown) => void) | null = null;
  let nextListener = 41;
  const listeners: Record<number, string> = {};
  const w = window as unknown as Record<string, unknown>;
  w.__fakeHostLog = log;
  w.__fakeHostAnswer = (cmd: string, value: unknown) => {
    answers[cmd] = value;
  };
  w.__fakeHostFail = (cmd: string, text: string | null) => {
    if (text === null) delete failures[cmd];
    else failures[cmd] = text;
  };
  w.__fakeHostJobs = (jobs: unknown[]) => {
    answers.runtime_facts = { ...(answers.runtime_facts as object), jobs };
  };
  w.__fakeHostEmit = (event: string, payload: unknown) => {
    for (const [id, name] of Object.entries(listeners)) {
      if (name === event) receive?.({ kind: "event", event, listener: Number(id), payload });
    }
  };
  w.__QUARNVALE_HOST__ = Object.freeze({
    post(message: string) {
      const { id, cmd, args } = JSON.parse(message);
      log.push({ cmd, args });
      let reply: Record<string, unknown>;
      if (cmd === "event|listen") {
        const listener = nextListener++;
        listeners[listener] = args.event;
        reply = { ok: true, value: listener };
      } else if (cmd === "event|unlisten") {
        delete listeners[args.eventId];
        reply = { ok: true, value: null };
      } else if (Object.prototype.hasOwnProperty.call(failures, cmd)) {
        reply = { ok: false, error: failures[cmd] };
      } else if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
        reply = { ok: true, value: answers[cmd] };
      } else {
        reply = { ok: false, error: `Command ${cmd} not found` };
      }
      // The shell answers later, on its own turn of the event loop.
      setTimeout(() => receive?.({ kind: "settle", id, ...reply }), delays[cmd] ?? 5);
    },
    get receive() {
      return receive;
    },
    set receive(fn: ((m: unknown) => void) | null) {
      receive = fn;
    },
  });
}
