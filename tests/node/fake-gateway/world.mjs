// The remote runtime behind the fake gateway: a workspace service that answers the bridge's
// request envelopes and a policy service that answers policy hops, over one stateful world.
// The answers and refusal texts follow the local fake bridge and fake policy service, so a
// test that runs against either runtime sees the same behaviour.

export const SILO_ID = /^[a-z0-9][a-z0-9-]{0,63}$/;
const REQUEST_ID = /^[A-Za-z0-9-]{1,128}$/;

export function isoNow() {
  return new Date().toISOString().replace(/\.\d+Z$/, 'Z');
}

const DEFAULT_IMAGES = [
  {
    id: 'demo-agent',
    name: 'Demo agent',
    description: 'A small agent image for trying silos out',
    agent: 'demo',
    variables: [{ name: 'API_KEY', label: 'API key', kind: 'secret', placeholder: 'sk-...' }],
  },
];

export const EMPTY_WORLD = {
  silos: [],
  images: DEFAULT_IMAGES,
  image_states: [{ id: 'demo-agent', name: 'demo-agent', image: 'quarnvale/demo-agent:latest', present: false }],
  pending: [],
  history: [],
  secrets: {},
  defaults: {},
  allowlists: {},
  red_team: { state: 'not_run' },
  pending_on_start: false,
  terminal: 'echo',
};

// What a silo's terminal tunnel is: a plain echo, or a small line shell on the "tty" frames, as the
// local demo runtime's terminals are.
const TERMINALS = ['echo', 'shell'];

const clone = (v) => structuredClone(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export class WorldError extends Error {}

function expect(cond, what) {
  if (!cond) throw new WorldError(`world: ${what}`);
}

export class World {
  // `spec` is a world as POST /world takes it; absent keys take the empty world's values.
  constructor(spec = {}) {
    expect(isObject(spec), 'the world must be a JSON object');
    const w = { ...clone(EMPTY_WORLD), ...clone(spec) };
    expect(Array.isArray(w.silos), '"silos" must be an array');
    expect(Array.isArray(w.images), '"images" must be an array');
    expect(Array.isArray(w.image_states), '"image_states" must be an array');
    expect(Array.isArray(w.pending), '"pending" must be an array');
    expect(Array.isArray(w.history), '"history" must be an array');
    for (const key of ['secrets', 'defaults', 'allowlists']) expect(isObject(w[key]), `"${key}" must be an object`);
    expect(isObject(w.red_team), '"red_team" must be an object');
    this.silos = [];
    for (const s of w.silos) {
      expect(isObject(s) && typeof s.id === 'string' && s.id !== '', 'every silo needs a text "id"');
      expect(!this.silos.some((t) => t.id === s.id), `silo "${s.id}" is given twice`);
      this.silos.push(this.#fillSilo(s, this.silos.length));
    }
    this.images = w.images;
    this.image_states = w.image_states;
    this.serial = 0;
    this.pending = w.pending.map((p) => {
      expect(isObject(p), 'every pending request must be an object');
      return this.#fillPending(p);
    });
    this.history = w.history;
    this.secrets = w.secrets;
    this.defaults = w.defaults;
    this.allowlists = w.allowlists;
    this.red_team = w.red_team;
    this.pending_on_start = Boolean(w.pending_on_start);
    expect(TERMINALS.includes(w.terminal), `"terminal" must be one of ${TERMINALS.join(', ')}`);
    this.terminal = w.terminal;
    this.created = 0;
  }

  toJSON() {
    const { silos, images, image_states, pending, history, secrets, defaults, allowlists, red_team,
      pending_on_start, terminal } = this;
    return { silos, images, image_states, pending, history, secrets, defaults, allowlists, red_team,
      pending_on_start, terminal };
  }

  #ports(s, index) {
    const running = s.status === 'running';
    return { viewer_port: running ? 6200 + index : 0, terminal_port: running ? 6113 + (index % 19) : 0 };
  }

  // Absent fields of a silo get what the workspace service would have given it; the ports of
  // a running silo that names none are assigned as if it had been started here.
  #fillSilo(s, index) {
    const id = s.id;
    const base = {
      id,
      status: 'stopped',
      egress_policy: 'deny',
      image_id: 'demo-agent',
      variables: {},
      secret_names: [],
      profile_dir: `/var/lib/quarnvale/silos/${id}/profile`,
      config_dir: `/var/lib/quarnvale/silos/${id}/config`,
      work_dir: `/var/lib/quarnvale/silos/${id}/work`,
      viewer_port: 0,
      terminal_port: 0,
      container: `quarnvale-${id}`,
      created_at: '2026-01-01T00:00:00Z',
      updated_at: '2026-01-01T00:00:00Z',
      agent_status: null,
      agent_status_at: null,
    };
    const filled = { ...base, ...s };
    if (!('viewer_port' in s) && !('terminal_port' in s)) Object.assign(filled, this.#ports(filled, index));
    return filled;
  }

  #fillPending(p) {
    const request = isObject(p.request) ? p.request : {};
    const serial = ++this.serial;
    // Keys in the record's declared order; given ones keep their values.
    return Object.assign({ request_id: `req-${serial}`, request: null, status: 'pending', created_at: isoNow(),
      decision: '', expires_at: null }, p,
    { request: { workspace_id: '', destination: 'example.com', port: 443, protocol: 'tcp', ...request } });
  }

  // ---- workspace service --------------------------------------------------------------

  // Takes the parsed request envelope (any JSON value) and returns the answer envelope.
  workspace(req) {
    const refuse = (error) => ({ ok: false, error });
    if (!isObject(req)) return refuse('request is not a JSON object');
    const method = typeof req.method === 'string' ? req.method : '';
    const id = typeof req.workspace_id === 'string' ? req.workspace_id : '';
    const index = this.silos.findIndex((s) => s.id === id);
    const silo = index >= 0 ? this.silos[index] : undefined;
    switch (method) {
      case 'Status':
        if (!('workspace_id' in req)) return { ok: true, workspaces: this.silos };
        return silo ? { ok: true, workspace: silo } : refuse('workspace not found');
      case 'CreateWorkspace':
        return this.#create(req, id);
      case 'ListImages':
        return { ok: true, images: this.images };
      case 'ListImageStates':
        return { ok: true, image_states: this.image_states };
      case 'LoadImage': {
        const name = typeof req.image_name === 'string' ? req.image_name : '';
        const state = this.image_states.find((i) => i.id === name || i.name === name);
        if (state) state.present = true;
        else this.image_states.push({ id: name, name, image: `quarnvale/${name}:latest`, present: true });
        return { ok: true, loaded: true };
      }
      case 'RunRedTeam':
        this.red_team = { state: 'passed', finished_at: isoNow(), detail: 'all checks passed' };
        return { ok: true };
      case 'RedTeamStatus':
        return { ok: true, red_team: this.red_team };
      case 'StartWorkspace':
      case 'RecoverWorkspace':
      case 'StopWorkspace':
      case 'DestroyWorkspace':
      case 'UpdateWorkspaceSecrets':
        if (!silo) return refuse('workspace not found');
        return this.#change(method, req, silo, index);
      default:
        return refuse(`unknown method ${method}`);
    }
  }

  #create(req, requested) {
    let id = requested;
    if (id === '') {
      do id = `silo-${++this.created}`; while (this.silos.some((s) => s.id === id));
    }
    if (this.silos.some((s) => s.id === id)) return { ok: false, error: 'workspace already exists' };
    const secrets = isObject(req.secrets) ? req.secrets : {};
    const now = isoNow();
    const silo = this.#fillSilo({
      id,
      egress_policy: typeof req.egress_policy === 'string' ? req.egress_policy : 'deny',
      image_id: typeof req.image_id === 'string' ? req.image_id : '',
      variables: isObject(req.variables) ? req.variables : {},
      secret_names: Object.keys(secrets),
      viewer_port: 0,
      terminal_port: 0,
      created_at: now,
      updated_at: now,
    }, this.silos.length);
    this.silos.push(silo);
    if (Object.keys(secrets).length > 0) this.secrets[id] = { ...secrets };
    return { ok: true, workspace: silo };
  }

  #change(method, req, silo, index) {
    if (method === 'DestroyWorkspace') {
      this.silos.splice(index, 1);
      delete this.secrets[silo.id];
      return { ok: true };
    }
    if (method === 'StartWorkspace' || method === 'RecoverWorkspace') {
      const wasRunning = silo.status === 'running';
      silo.status = 'running';
      Object.assign(silo, this.#ports(silo, index));
      if (this.pending_on_start && !wasRunning) this.#newPending(silo);
    } else if (method === 'StopWorkspace') {
      // A stopped silo runs no agent: nothing is left to report of one.
      silo.status = 'stopped';
      silo.viewer_port = 0;
      silo.terminal_port = 0;
      silo.agent_status = null;
      silo.agent_status_at = null;
    } else {
      const names = Array.isArray(silo.secret_names) ? [...silo.secret_names] : [];
      const stored = { ...(this.secrets[silo.id] || {}) };
      if (isObject(req.secrets)) {
        for (const [name, value] of Object.entries(req.secrets)) {
          if (!names.includes(name)) names.push(name);
          stored[name] = value;
        }
      }
      if (Array.isArray(req.clear_secrets)) {
        for (const name of req.clear_secrets) {
          const at = names.indexOf(name);
          if (at >= 0) names.splice(at, 1);
          delete stored[name];
        }
      }
      silo.secret_names = names;
      if (Object.keys(stored).length > 0) this.secrets[silo.id] = stored;
      else delete this.secrets[silo.id];
    }
    silo.updated_at = isoNow();
    return { ok: true, workspace: silo };
  }

  // A request only for what the silo may not reach yet: none while it allows by default (the
  // default set for it, else its own policy), none for destinations on its allow-list (which a
  // permanent allow extends).
  #newPending(silo) {
    if ((this.defaults[silo.id] ?? silo.egress_policy) === 'allow') return;
    const allowed = Array.isArray(this.allowlists[silo.id]) ? this.allowlists[silo.id] : [];
    const destinations = ['registry.npmjs.org', 'pypi.org', 'api.github.com'];
    let destination = null;
    for (let i = 0; i < destinations.length && destination === null; i++) {
      const d = destinations[(this.serial + i) % destinations.length];
      if (!allowed.includes(d) && !allowed.includes(`${d}:443`)) destination = d;
    }
    if (destination === null) return;
    const taken = (id) => this.pending.some((p) => p.request_id === id) || this.history.some((e) => e.request_id === id);
    let id;
    do id = `req-${++this.serial}`; while (taken(id));
    this.pending.push(this.#fillPending({ request_id: id, request: { workspace_id: silo.id, destination } }));
  }

  // ---- policy service -----------------------------------------------------------------

  // One policy request; returns { status, body } with the body as a JSON value.
  policy(method, path, body) {
    const fail = (status, error) => ({ status, body: { error } });
    const route = /^\/(requests|workspace-defaults|workspace-allowlists)\/([^/?#]+)$/.exec(path);
    if (path === '/requests' || path === '/audit') {
      if (method !== 'GET') return fail(405, 'method not allowed');
      return { status: 200, body: path === '/requests' ? this.pending : this.history };
    }
    if (!route) return fail(404, `no policy endpoint ${path}`);
    const [, kind, key] = route;
    if (kind === 'requests') {
      if (method !== 'POST') return fail(405, 'method not allowed');
      return this.#decide(key, body);
    }
    if (!SILO_ID.test(key)) return fail(400, 'invalid silo id');
    const table = kind === 'workspace-defaults' ? this.defaults : this.allowlists;
    if (method === 'DELETE') {
      delete table[key];
      return { status: 200, body: {} };
    }
    if (method !== 'POST') return fail(405, 'method not allowed');
    if (kind === 'workspace-defaults') {
      if (!isObject(body) || (body.decision !== 'allow' && body.decision !== 'pending')) {
        return fail(400, 'decision must be "allow" or "pending"');
      }
      table[key] = body.decision;
    } else {
      if (!isObject(body) || !Array.isArray(body.destinations) ||
          !body.destinations.every((d) => typeof d === 'string')) {
        return fail(400, 'destinations must be a list of texts');
      }
      table[key] = body.destinations;
    }
    return { status: 200, body: {} };
  }

  // A decision moves the request from the pending list into the history.
  #decide(requestId, body) {
    if (!REQUEST_ID.test(requestId)) return { status: 400, body: { error: 'invalid request id' } };
    const actions = ['allow_once', 'allow_for', 'allow_permanent', 'deny'];
    const action = isObject(body) ? body.action : undefined;
    if (!actions.includes(action)) return { status: 400, body: { error: 'unknown action' } };
    const seconds = body.duration_seconds;
    if (action === 'allow_for' && !(Number.isInteger(seconds) && seconds >= 1 && seconds <= 600)) {
      return { status: 400, body: { error: 'duration_seconds must be between 1 and 600' } };
    }
    const at = this.pending.findIndex((p) => p.request_id === requestId);
    if (at < 0) return { status: 404, body: { error: 'request not found' } };
    const [request] = this.pending.splice(at, 1);
    const now = new Date();
    const decision = action === 'deny' ? 'deny' : 'allow';
    const expires = action === 'allow_for'
      ? new Date(now.getTime() + seconds * 1000).toISOString().replace(/\.\d+Z$/, 'Z') : null;
    const decided = { ...request, status: decision === 'allow' ? 'allowed' : 'denied', decision, expires_at: expires };
    const { workspace_id: silo, destination } = isObject(request.request) ? request.request : {};
    if (action === 'allow_permanent' && typeof silo === 'string' && typeof destination === 'string') {
      const list = Array.isArray(this.allowlists[silo]) ? this.allowlists[silo] : [];
      if (!list.includes(destination)) this.allowlists[silo] = [...list, destination];
    }
    this.history.push({
      time: now.toISOString().replace(/\.\d+Z$/, 'Z'),
      action: 'decision',
      request_id: decided.request_id,
      request: decided.request,
      decision,
      expires_at: expires,
    });
    return { status: 200, body: decided };
  }
}
