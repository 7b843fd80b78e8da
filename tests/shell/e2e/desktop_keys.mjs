// The console under the keys that the system makes: xdotool presses them through the X server's
// test extension, as a keyboard does, so that they reach the window the way an operator's do
// (WebDriver's own key actions are made inside the web view and spell every key by its name;
// WebKitGTK gives the Shift+Tab of the X server the name "Unidentified"), and a key held down is
// repeated by the X server as a keyboard's is. WebDriver only opens the dialogs, puts the focus on
// a button to press and reads the page. With the pi image downloaded and the demo's remote gateway
// paired: a held Enter acts once, and failed job rows closed one after another hand the focus down
// the rows.
//   node desktop_keys.mjs <webdriver-url> <desktop-binary> <screenshot-dir> <webdriver-log>
// QV_XDOTOOL names xdotool.
import { execFileSync } from 'node:child_process';
import { ELEMENT, button, click, drive, find, openConsole, refuseNextStop, run, s, screenshot, until, wd } from './webdriver.mjs';

const [driverUrl, binary, shots] = process.argv.slice(2);
const xdotool = process.env.QV_XDOTOOL;

// One xdotool command; it is killed if it hangs (a minute, which only a hang reaches).
const x = (...args) => execFileSync(xdotool, args, { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' }).trim();

// Where the focus is: inside the open dialog (its place among the dialog's elements) or not, and what it is.
const focusNow = `const d = document.querySelector('[role=dialog]');
  const a = document.activeElement;
  const what = !a || a === document.body ? 'the page' : a.tagName.toLowerCase() + ' "' +
    (a.innerText || a.placeholder || a.getAttribute('aria-label') || '').trim().slice(0, 40) + '"';
  return { dialog: !!d, inside: !!(d && a && d !== a && d.contains(a)),
    at: d && a ? [...d.querySelectorAll('*')].indexOf(a) : -1, what };`;
// What stands behind the dialog: the view, the pending requests shown, the action messages.
const behind = `const t = (sel) => [...document.querySelectorAll(sel)].map((e) => e.innerText.trim()).join(' | ');
  return JSON.stringify({ view: t('.detail-head h2') || 'list', pending: t('.approval:not(.history) strong'),
    messages: t('.banner-messages .banner-text') });`;

// Waits for the focus on the heading that reads `heading`.
async function onto(heading) {
  const landed = await until(`the focus on the heading "${heading}"`, `const a = document.activeElement;
    return a && /^H[12]$/.test(a.tagName) && a.innerText.trim() === arguments[0] ? 'there' : null`, [heading], 60000)
    .catch(() => run(focusNow));
  if (landed !== 'there') throw new Error(`the focus is on ${landed.what}, not on the heading "${heading}"`);
}

/**
 * Holds the key that xdotool calls `keysym` (the page's `key`) down until `held` (a page script,
 * given `args`) answers and a repeat of the key has reached the page after that, then lets it go
 * and waits for the page to take the keyup: whatever the page makes of the hold is done by then,
 * however slowly it came. Returns the keydowns of the key that reached the page.
 */
async function hold(keysym, key, what, held, args = []) {
  const from = await run('return window.__keys.length');
  x('keydown', keysym);
  try {
    const { at } = await until(what, `return (() => { ${held} })() ? { at: window.__keys.length } : null`, args, 60000);
    await until(`a repeat of the held ${key} after ${what}`, `return window.__keys.slice(arguments[0])
      .some(([k, , , repeat, type]) => k === arguments[1] && repeat && type === 'keydown')`, [at, key], 60000);
  } finally {
    x('keyup', keysym);
  }
  const keys = await until(`the keyup of the held ${key}`, `const keys = window.__keys.slice(arguments[0]).filter(([k]) => k === arguments[1]);
    return keys.some(([, , , , type]) => type === 'keyup') ? keys : null`, [from, key], 60000);
  return keys.filter(([, , , , type]) => type === 'keydown');
}

// Presses `keys` and waits until the focus has moved (every dialog here has more than one control).
async function press(keys, from) {
  x('key', keys);
  return until(`the focus to move from ${from.what} after ${keys}`, `const r = (() => { ${focusNow} })();
    return r.at !== arguments[0] || !r.inside ? r : null`, [from.at], 60000);
}

/**
 * Presses Tab or Shift+Tab until the focus has wrapped round the dialog's controls once, and once
 * more: the focus never leaves the dialog.
 */
async function cycle(dialog, keys) {
  const stops = await run(`return document.querySelector('[role=dialog]').querySelectorAll('a, button, input, select, textarea, [tabindex]').length`);
  const back = keys.startsWith('shift');
  let now = await run(focusNow);
  let wrapped = false;
  for (let presses = 0; presses <= stops + 1; presses++) {
    const next = await press(keys, now);
    if (!next.inside) throw new Error(`${keys} in the ${dialog} dialog took the focus from ${now.what} to ${next.what}, out of the dialog`);
    const wrap = back ? next.at > now.at : next.at < now.at;
    now = next;
    if (wrapped) return now;
    wrapped = wrap;
  }
  throw new Error(`${keys} in the ${dialog} dialog did not wrap round its ${stops} controls`);
}

async function steps() {
  await openConsole();
  // The keys go where the X server's input focus is: on the shown window (there is no window manager).
  let window = null;
  try {
    window = x('search', '--onlyvisible', '--name', '^Quarnvale Desktop$').split('\n').find(Boolean);
  } catch {}
  if (!window) throw new Error('xdotool finds no window named Quarnvale Desktop');
  x('windowfocus', '--sync', window);
  // How the keys reach the page, for the log and the holds: every keydown and keyup, those that the
  // page's press guard swallows among them. The guard stops those ahead of any listener added here,
  // so they are noted where it stops them.
  await run(`window.__keys = [];
    const note = (e, swallowed) => window.__keys.push([e.key, e.code, e.shiftKey, e.repeat, e.type, swallowed]);
    for (const type of ['keydown', 'keyup']) document.addEventListener(type, (e) => note(e, false), true);
    const stop = Event.prototype.stopImmediatePropagation;
    Event.prototype.stopImmediatePropagation = function () {
      if (this instanceof KeyboardEvent && (this.type === 'keydown' || this.type === 'keyup')) note(this, true);
      return stop.call(this);
    };
    return true`);

  // The New silo dialog over the silo list, whose cards Enter would open.
  const listed = await run(behind);
  await click(button('+ New silo'));
  await until('the New silo dialog', `const r = (() => { ${focusNow} })(); return r.inside`);
  await screenshot('new-silo-open', '[role=dialog]');
  // A key held in a text field types on: the X server repeats it (the held-key steps below need
  // that), and the page keeps every repeat.
  const idField = `document.querySelector('[role=dialog] input[placeholder="e.g. research-agent"]')`;
  const downs = await hold('x', 'x', 'the first x in the Silo ID field', `return ${idField}.value.startsWith('x')`);
  const typed = await run(`return ${idField}.value`);
  if (typed !== 'x'.repeat(downs.length)) throw new Error(`a held x reached the page ${downs.length} times, the Silo ID field reads "${typed}"`);
  console.log(`a held x reached the page with ${downs.length - 1} repeated keydowns`);
  x('key', 'ctrl+a', 'BackSpace');
  await until('the Silo ID field cleared', `return ${idField}.value === ''`, [], 60000);
  await cycle('New silo', 'shift+Tab');
  await cycle('New silo', 'Tab');
  const spelt = await run(`return window.__keys.find(([, code, shift, , type]) => code === 'Tab' && shift && type === 'keydown') || null`);
  if (!spelt) throw new Error(`no Shift+Tab reached the page: ${JSON.stringify(await run('return window.__keys'))}`);
  console.log(`Shift+Tab reaches the page as key ${JSON.stringify(spelt[0])}, code ${JSON.stringify(spelt[1])}`);
  x('key', 'Escape');
  await until('the New silo dialog closed by Escape', `return !document.querySelector('[role=dialog]')`, [], 60000);
  const afterNew = await run(behind);
  if (afterNew !== listed) throw new Error(`the page behind the New silo dialog changed: ${listed} → ${afterNew}`);
  const back = await run(focusNow);
  if (back.what !== 'button "+ New silo"') throw new Error(`after Escape the focus is on ${back.what}, not on "+ New silo"`);

  // The Destroy dialog over a silo with a pending request, which a Shift+Tab and Enter that left the
  // dialog would decide: Shift+Tab from its field goes round to its last control, Cancel.
  await click(`//*[contains(@class,'silo-card')][.//*[normalize-space()='alpha'] or contains(normalize-space(),'alpha')]`);
  await until('the detail of alpha', `const h = document.querySelector('.detail-head h2'); return h && h.innerText.includes('alpha')`);
  await until('a pending request for alpha', `return !!document.querySelector('.approval:not(.history)')`, [], 60000);
  await click(button('Destroy'));
  await until('the Destroy dialog', `const r = (() => { ${focusNow} })(); return r.inside && r.what.startsWith('input')`);
  const shown = await run(behind);
  await screenshot('destroy-open', '[role=dialog]');
  await cycle('Destroy silo', 'shift+Tab');
  await cycle('Destroy silo', 'Tab');
  // Back to the field, then Shift+Tab and Enter.
  await run(`document.querySelector('[role=dialog] input').focus(); return true`);
  const last = await press('shift+Tab', await run(focusNow));
  if (last.what !== 'button "Cancel"') throw new Error(`Shift+Tab from the Destroy dialog's field went to ${last.what}, not to Cancel`);
  x('key', 'Return');
  await until('the Destroy dialog closed by its Cancel', `return !document.querySelector('[role=dialog]')`, [], 60000);
  const afterDestroy = await run(behind);
  if (afterDestroy !== shown) throw new Error(`the page behind the Destroy dialog changed: ${shown} → ${afterDestroy}`);
  await screenshot('destroy-cancelled');

  // Enter on a decision whose group then leaves, and on the close button of its notice: the focus
  // lands on the panel's heading, then on the page's, never on the page itself.
  await run(`[...document.querySelectorAll('.approval:not(.history) button')].find((b) => b.innerText.trim() === 'Deny').focus(); return true`);
  x('key', 'Return');
  await until('the denial notice', `const b = document.querySelector('.banner-messages [role=status] .banner-text');
    return b && b.innerText === 'Request denied.'`, [], 60000);
  await until('the request decided', `return !document.querySelector('.approval:not(.history)')`, [], 60000);
  await onto('Network activity');
  await run(`document.querySelector('.banner-messages [role=status] .banner-dismiss').focus(); return true`);
  x('key', 'Return');
  await until('the notice closed', `return !document.querySelector('.banner-messages .banner')`, [], 60000);
  await onto('Quarnvale');
  console.log('keyboard: every dialog kept Tab and Shift+Tab; the focus stayed off the page');

  await heldKeys();
}

/** Back to the silo list from a silo's detail. */
async function toList() {
  if (await run(`return [...document.querySelectorAll('button')].some((b) => b.innerText.trim() === '← All silos')`)) {
    await click(button('← All silos'));
  }
  await until('the silo list', `return !document.querySelector('.detail-head')`);
}

/** Pairs the demo's remote gateway through the Pair… dialog and makes it the target. */
async function pairGateway() {
  const gateway = {
    address: process.env.QV_DEMO_GATEWAY_ADDRESS,
    fingerprint: process.env.QV_DEMO_GATEWAY_FINGERPRINT,
    code: process.env.QV_DEMO_GATEWAY_CODE,
  };
  if (!gateway.address || !gateway.fingerprint || !gateway.code) throw new Error('the demo runtime gave no gateway to pair with');
  await toList();
  const remoteBox = `//*[@role='group' and @aria-label='Remote runtime']`;
  await click(button('Pair…', remoteBox));
  const field = (label) => `//form[contains(@class,'dialog')]//label[contains(normalize-space(),'${label}')]//input`;
  for (const [label, text] of [['Address', gateway.address], ['Gateway fingerprint', gateway.fingerprint], ['Pairing code', gateway.code]]) {
    await wd('POST', s(`/element/${await find(field(label))}/value`), { text });
  }
  await click(button('Pair runtime', `//form[contains(@class,'dialog')]`));
  await until('the pairing notice', `const b = document.querySelector('.banner.ok .banner-text'); return b && b.innerText.startsWith('Paired ')`, [], 60000);
  await click(button('Select', remoteBox));
  await until('the remote runtime selected', `return document.body.innerText.includes('Now targeting the remote runtime.')`);
  await until('the remote silos', `const t = [...document.querySelectorAll('.silo-card')].map((c) => c.innerText).join(' ');
    return t.includes('orion') && t.includes('vega')`);
}

// Puts the focus on the element that `xpath` finds first, in view.
async function focusOn(xpath) {
  const id = await find(xpath);
  const there = await run('arguments[0].scrollIntoView({ block: "center" }); arguments[0].focus(); return document.activeElement === arguments[0]',
    { [ELEMENT]: id });
  if (!there) throw new Error(`the focus did not go to ${xpath}`);
}

/**
 * A held Enter acts once: on "+ New silo" it opens the dialog and its repeats submit nothing in the
 * field that took the focus; on a decision it decides one group, and its repeats leave the next
 * group, where the focus went, undecided. Then three failed job rows closed one after another by
 * Enter: each close hands the focus to the next row's close button, the last to the page's heading.
 */
async function heldKeys() {
  // The New silo dialog creates from an image downloaded on this host: the pi image first.
  await toList();
  const imageRow = `//*[contains(@class,'silo-images')]//*[contains(@class,'silo-image-row')][.//strong[normalize-space()='Pi coding agent']]`;
  await click(button('Download', imageRow));
  await until('the pi image downloaded and loaded', `const row = [...document.querySelectorAll('.silo-image-row')].find((r) => r.innerText.includes('Pi coding agent'));
    const failed = row && row.querySelector('.silo-image-failed');
    return failed ? 'failed: ' + failed.innerText : !!(row && row.querySelector('.state.ready'))`, [], 120000)
    .then((done) => { if (done !== true) throw new Error(`the pi image download ${done}`); });

  await focusOn(button('+ New silo'));
  await hold('Return', 'Enter', 'the New silo dialog holding the focus in its Silo ID field', `const a = document.activeElement;
    return !!(a && a.closest('[role=dialog]') && a.matches('input[placeholder="e.g. research-agent"]'))`);
  const dialogNow = `const d = document.querySelector('[role=dialog]');
    const submit = d && d.querySelector('button[type=submit]');
    return JSON.stringify({ open: !!d, submit: submit ? submit.innerText.trim() : null, disabled: submit ? submit.disabled : null,
      focus: document.activeElement ? document.activeElement.getAttribute('placeholder') : null })`;
  const afterHold = await run(dialogNow);
  const expected = JSON.stringify({ open: true, submit: 'Create silo', disabled: false, focus: 'e.g. research-agent' });
  if (afterHold !== expected) throw new Error(`Enter held on "+ New silo" did more than open its dialog: ${afterHold}`);
  await screenshot('new-silo-after-held-enter', '[role=dialog]');
  x('key', 'Escape');
  await until('the New silo dialog closed by Escape', `return !document.querySelector('[role=dialog]')`, [], 60000);

  await pairGateway();
  await click(`//*[contains(@class,'silo-card')][.//h3[normalize-space()='orion']]`);
  await until('the detail of orion', `const h = document.querySelector('.detail-head h2'); return h && h.innerText.includes('orion')`);
  const groups = `return [...document.querySelectorAll('.approval:not(.history) strong')].map((g) => g.innerText.split('×')[0].trim())`;
  // A decision sent shows at once: its group's buttons are disabled until the runtime has answered.
  const undecided = `return [...document.querySelectorAll('.approval:not(.history)')]
    .filter((g) => ![...g.querySelectorAll('button')].some((b) => b.disabled)).map((g) => g.querySelector('strong').innerText.split('×')[0].trim())`;
  const pending = await until('two requests pending for orion', `const g = (() => { ${groups} })(); return g.length === 2 ? g : null`, [], 60000);
  await focusOn(button('Deny', `//*[contains(@class,'approval') and not(contains(@class,'history'))]`));
  // The repeats come once the first group has gone and handed the focus to the next group's Deny.
  await hold('Return', 'Enter', `the focus on the Deny of ${pending[1]}`, `const a = document.activeElement;
    const group = a && a.innerText.trim() === 'Deny' ? a.closest('.approval') : null;
    return !!group && group.innerText.includes(arguments[0]) && document.querySelectorAll('.approval:not(.history)').length === 1`,
  [pending[1]]);
  const left = await run(undecided);
  if (JSON.stringify(left) !== JSON.stringify([pending[1]])) {
    throw new Error(`Enter held on the Deny of ${pending[0]} left ${JSON.stringify(left)} pending and undecided, not only ${pending[1]}`);
  }
  await screenshot('orion-after-held-deny', '.approval:not(.history)');

  // Three stops of orion that the gateway refuses, each with a reason of its own: three failed rows.
  const control = process.env.QV_DEMO_GATEWAY_CONTROL;
  const rows = `return [...document.querySelectorAll('.banner.jobs .job.failed')].map((j) => j.innerText.trim())`;
  for (const n of [1, 2, 3]) {
    const refusal = `the demo gateway keeps orion running (${n})`;
    await refuseNextStop(control, refusal);
    await click(button('Stop', "//*[contains(@class,'detail-head')]"));
    await until(`the failed stop (${n}) in the jobs banner`, `const r = (() => { ${rows} })();
      return r.length === arguments[1] && r.some((t) => t.includes(arguments[0]))`, [refusal, n], 60000);
  }
  await screenshot('three-failed-jobs', '.banner.jobs');
  await focusOn(`//*[contains(@class,'banner') and contains(@class,'jobs')]//button[contains(@class,'banner-dismiss')]`);
  const firstRow = `const a = document.activeElement; const row = a && a.closest('.job');
    return row && a.matches('.banner-dismiss') && row === document.querySelector('.banner.jobs .job') ? row.innerText.replace(/\\s+/g, ' ').trim() : null`;
  for (let remaining = 2; remaining >= 0; remaining--) {
    const closing = await run(firstRow);
    if (!closing) throw new Error(`the focus is on ${(await run(focusNow)).what}, not on the first row's close button`);
    x('key', 'Return');
    await until(`the row "${closing}" closed`, `const r = (() => { ${rows} })(); return r.length === arguments[0]`, [remaining], 60000);
    if (remaining === 0) break;
    const next = await until(`the focus on the close button of the next row`, firstRow, [], 60000).catch(() => null);
    if (!next) throw new Error(`after closing "${closing}" the focus is on ${(await run(focusNow)).what}, not on the next row's close button`);
  }
  await onto('Quarnvale');
  console.log('held keys: a held Enter acted once; closes one after another went down the rows');
}

await drive({ driverUrl, binary, shots }, steps);
