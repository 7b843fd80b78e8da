// Scripted faults. One fault is in force at a time; it applies to every following request
// that its filters match ("route", "method"), "times" times when given, until the next
// POST /fault. TLS faults switch the server certificate for new connections instead.

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export const TLS_FAULTS = new Set(['wrong-server-key', 'other-ca']);
export const PAIRING_FAULTS = new Set(['cert-for-other-key', 'device-cert-server-auth-only']);
// Faults on the answer of an HTTP request (and, for "status" and "close", on a tunnel upgrade).
export const ANSWER_FAULTS = new Set(['status', 'body-size', 'non-utf8', 'stall-body', 'redirect', 'close']);
export const TUNNEL_FAULTS = new Set(['tunnel-refuse', 'tunnel-bad-accept', 'tunnel-close-after', 'tunnel-no-answer']);

const NAMES = new Set(['none', ...TLS_FAULTS, ...PAIRING_FAULTS, ...ANSWER_FAULTS, ...TUNNEL_FAULTS]);

export class FaultError extends Error {}

function need(cond, text) {
  if (!cond) throw new FaultError(text);
}

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isStatus = (v) => Number.isInteger(v) && v >= 200 && v <= 599;

// Checks a POST /fault body and returns the fault in force afterwards (null for "none").
export function parseFault(spec) {
  need(isObject(spec), 'a fault is a JSON object');
  const { name } = spec;
  need(typeof name === 'string' && NAMES.has(name), `unknown fault ${JSON.stringify(name)}`);
  if (name === 'none') return null;
  if (spec.route !== undefined) {
    need(typeof spec.route === 'string' && spec.route.startsWith('/'), '"route" must be a path beginning with "/"');
  }
  if (spec.method !== undefined) need(typeof spec.method === 'string', '"method" must be a text');
  if (spec.times !== undefined) need(Number.isSafeInteger(spec.times) && spec.times > 0, '"times" must be a positive integer');
  switch (name) {
    case 'status':
    case 'tunnel-refuse':
      need(spec.status === undefined || isStatus(spec.status), '"status" must be an HTTP status from 200 to 599');
      need(spec.body === undefined || typeof spec.body === 'string', '"body" must be a text');
      need(spec.body_base64 === undefined || typeof spec.body_base64 === 'string', '"body_base64" must be a text');
      break;
    case 'body-size':
      need(isCount(spec.bytes) && spec.bytes <= 64 * 1024 * 1024, '"bytes" must be a byte count up to 64 MiB');
      need(spec.status === undefined || isStatus(spec.status), '"status" must be an HTTP status from 200 to 599');
      break;
    case 'stall-body':
      need(isCount(spec.ms), '"ms" must be a number of milliseconds');
      break;
    case 'redirect':
      need(typeof spec.location === 'string', '"location" must be a text');
      need(spec.status === undefined || isStatus(spec.status), '"status" must be an HTTP status from 200 to 599');
      break;
    case 'close':
      need(spec.after === undefined || typeof spec.after === 'boolean', '"after" must be true or false');
      break;
    case 'tunnel-close-after':
      need(isCount(spec.messages), '"messages" must be a count');
      break;
    default:
      break;
  }
  return { ...spec, remaining: spec.times };
}

// Whether the fault applies to a request. `at` describes it: the gateway route ("/v1/pair",
// "/v1/workspace", "/v1/policy", "/v1/tunnel" or "" for any other path), the method (the
// envelope's method for the workspace, the hop's for the policy, the HTTP method otherwise)
// and, for a policy hop, the policy path.
export function applies(fault, at) {
  if (!fault) return false;
  if (fault.route !== undefined) {
    if (fault.route.startsWith('/v1/')) {
      if (fault.route !== at.route && !(at.route === '/v1/tunnel' && at.path.startsWith(fault.route))) return false;
    } else if (at.route !== '/v1/policy' || typeof at.policyPath !== 'string' || !at.policyPath.startsWith(fault.route)) {
      return false;
    }
  }
  if (fault.method !== undefined && fault.method !== at.method) return false;
  return true;
}

// Counts one use; true when the fault is used up afterwards.
export function spend(fault) {
  if (fault.remaining === undefined) return false;
  fault.remaining -= 1;
  return fault.remaining <= 0;
}

export function faultBody(fault) {
  if (fault.body_base64 !== undefined) return Buffer.from(fault.body_base64, 'base64');
  return Buffer.from(fault.body ?? '', 'utf8');
}
