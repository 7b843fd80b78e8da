// The real desktop window driven through WebKit's WebDriver: the session, page scripts, waits and
// screenshots that the end-to-end scripts share.
//
//   import { drive, run, until } from './webdriver.mjs';
//   await drive({ driverUrl, binary, shots, onFailure }, async () => { await until('the console', '...'); });
//
// Every wait is bounded, and so is every request to the driver: by a minute unless a step says
// otherwise, which only a hang reaches, however loaded the machine.
import fs from 'node:fs';
import path from 'node:path';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// The longest a single driver request may take (a page script included).
const REQUEST_MS = 60000;
// The longest a wait for something that the page will show may take.
const WAIT_MS = 60000;

let driverUrl = null;
let shots = null;
let session = null;
let shotNo = 0;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function wd(method, route, body) {
  const res = await fetch(driverUrl + route, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(REQUEST_MS),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value).slice(0, 400)}`);
  return json.value;
}
export const s = (route) => `/session/${session}${route}`;

/** Where the screenshot of the latest step, named `name`, goes beside the others. */
export const shotPath = (name) => path.join(shots, `${String(shotNo).padStart(2, '0')}-${name}.png`);

export async function screenshot(name, focus) {
  // Let the page paint what the last step changed before the picture is taken.
  await wd('POST', s('/execute/async'), {
    script: `const done = arguments[arguments.length - 1];
      const el = arguments[0] ? document.querySelector(arguments[0]) : null;
      if (el) el.scrollIntoView({ block: 'center' });
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 150)));`,
    args: [focus || null],
  });
  const data = await wd('GET', s('/screenshot'));
  shotNo += 1;
  const file = shotPath(name);
  fs.writeFileSync(file, Buffer.from(data, 'base64'));
  console.log(`screenshot ${file}`);
}

export async function run(script, ...args) {
  return wd('POST', s('/execute/sync'), { script, args });
}

// Waits until `script` returns a truthy value; returns it.
export async function until(what, script, args = [], timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await run(script, ...args);
      if (last) return last;
    } catch (e) {
      last = String(e);
    }
    await sleep(250);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export async function find(xpath, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const found = await wd('POST', s('/elements'), { using: 'xpath', value: xpath });
    if (found.length > 0) return found[0][ELEMENT];
    await sleep(250);
  }
  throw new Error(`no element ${xpath}`);
}
/**
 * Clicks the element that `xpath` finds first. The driver finds the element's centre and then
 * sends the pointer there: a page that moves in between (a list that shrinks as a poll's answer
 * comes in) takes the click elsewhere. That fails here, at once and by name, not as a later wait
 * for what the click should have done; a step clicks once what it clicks on has settled.
 */
export async function click(xpath) {
  const id = await find(xpath);
  // In the middle of the window, clear of the notices pinned to its lower corner.
  await run(`const el = arguments[0];
    el.scrollIntoView({ block: 'center' });
    window.__e2eClick = null;
    document.addEventListener('click', (e) => {
      const t = e.target;
      window.__e2eClick = el.contains(t) ? 'there'
        : t instanceof Element ? t.tagName.toLowerCase() + ' "' + (t.innerText || '').trim().slice(0, 60) + '"' : String(t);
    }, { capture: true, once: true });
    return true`, { [ELEMENT]: id });
  await wd('POST', s(`/element/${id}/click`), {});
  const landed = await run('return window.__e2eClick');
  if (landed !== 'there') throw new Error(`the click on ${xpath} reached ${landed ?? 'nothing'}: the page moved under the pointer`);
}
/** Has the demo gateway (its control address `control`) play `fault` on what it is asked next. */
export async function gatewayFault(control, fault) {
  const res = await fetch(`${control}/fault`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(fault),
  });
  if (!res.ok) throw new Error(`the gateway refused the fault: ${await res.text()}`);
}
/** Has the demo gateway refuse the next stop of a silo, once, with `error`. */
export const refuseNextStop = (control, error) => gatewayFault(control, { name: 'status', route: '/v1/workspace',
  method: 'StopWorkspace', times: 1, status: 200, body: JSON.stringify({ ok: false, error }) });
export const button = (text, scope = '') => `${scope}//button[normalize-space()='${text}' and not(@disabled)]`;

/** Waits for the console against the demo runtime, with the local runtime chosen if it asks. */
export async function openConsole() {
  await until('the console', `return !!document.querySelector('.first-run-choice, .silo-card')`);
  await screenshot('console-loaded');
  if (await run(`return !!document.querySelector('.first-run-choice')`)) {
    await click(`//button[contains(@class,'runtime-option')][.//*[normalize-space()='Local'] or starts-with(normalize-space(),'Local')]`);
  }
  await until('the demo silos', `const t = [...document.querySelectorAll('.silo-card')].map((c) => c.innerText).join(' ');
    return t.includes('alpha') && t.includes('beta')`);
}

/**
 * Opens the program's window in a session, runs `steps` and closes the window as the operator
 * would. A failure saves a screenshot and the page's text, closes the session and exits non-zero;
 * `onFailure` runs first, for what the steps started themselves.
 */
export async function drive({ driverUrl: url, binary, shots: dir, onFailure = () => undefined }, steps) {
  driverUrl = url;
  shots = dir;
  fs.mkdirSync(shots, { recursive: true });
  try {
    const created = await wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    session = created.sessionId;
    const at = await wd('GET', s('/url'));
    if (!at.startsWith('quarnvale://localhost/')) throw new Error(`the window shows ${at}`);
    await steps();
    // Close the window as the operator would; the program must end by itself (run_e2e.sh checks).
    try { await wd('DELETE', s('/window')); } catch {}
    try { await wd('DELETE', s('')); } catch {}
  } catch (e) {
    console.error(`FAILED: ${e.message}`);
    try { onFailure(); } catch {}
    if (session) {
      try {
        await screenshot('failure');
        console.error(`page text at failure:\n${(await run('return document.body.innerText')).slice(0, 3000)}`);
      } catch {}
      try { await wd('DELETE', s('')); } catch {}
    }
    process.exit(1);
  }
}
