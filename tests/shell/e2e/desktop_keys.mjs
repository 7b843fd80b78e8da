// The console's dialogs under the keys that the system makes: xdotool presses them through the X
// server's test extension, as a keyboard does, so that they reach the window the way an operator's
// do (WebDriver's own key actions are made inside the web view and spell every key by its name;
// WebKitGTK gives the Shift+Tab of the X server the name "Unidentified"). WebDriver only opens the
// dialogs, puts the focus on a button to press and reads the page.
//   node desktop_keys.mjs <webdriver-url> <desktop-binary> <screenshot-dir> <webdriver-log>
// QV_XDOTOOL names xdotool.
import { execFileSync } from 'node:child_process';
import { button, click, drive, openConsole, run, screenshot, until } from './webdriver.mjs';

const [driverUrl, binary, shots] = process.argv.slice(2);
const xdotool = process.env.QV_XDOTOOL;

// One xdotool command; it may take ten seconds at most, and is killed then.
const x = (...args) => execFileSync(xdotool, args, { encoding: 'utf8', timeout: 10000, killSignal: 'SIGKILL' }).trim();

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

// Presses `keys` and waits until the focus has moved (every dialog here has more than one control).
async function press(keys, from) {
  x('key', keys);
  return until(`the focus to move from ${from.what} after ${keys}`, `const r = (() => { ${focusNow} })();
    return r.at !== arguments[0] || !r.inside ? r : null`, [from.at], 10000);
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
  // How the keys reach the page, for the log.
  await run(`window.__keys = [];
    document.addEventListener('keydown', (e) => window.__keys.push([e.key, e.code, e.shiftKey]), true); return true`);

  // The New silo dialog over the silo list, whose cards Enter would open.
  const listed = await run(behind);
  await click(button('+ New silo'));
  await until('the New silo dialog', `const r = (() => { ${focusNow} })(); return r.inside`);
  await screenshot('new-silo-open', '[role=dialog]');
  await cycle('New silo', 'shift+Tab');
  await cycle('New silo', 'Tab');
  const spelt = await run(`return window.__keys.filter(([, code, shift]) => code === 'Tab' && shift)[0] || null`);
  if (!spelt) throw new Error(`no Shift+Tab reached the page: ${JSON.stringify(await run('return window.__keys'))}`);
  console.log(`Shift+Tab reaches the page as key ${JSON.stringify(spelt[0])}, code ${JSON.stringify(spelt[1])}`);
  x('key', 'Escape');
  await until('the New silo dialog closed by Escape', `return !document.querySelector('[role=dialog]')`, [], 10000);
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
  await until('the Destroy dialog closed by its Cancel', `return !document.querySelector('[role=dialog]')`, [], 10000);
  const afterDestroy = await run(behind);
  if (afterDestroy !== shown) throw new Error(`the page behind the Destroy dialog changed: ${shown} → ${afterDestroy}`);
  await screenshot('destroy-cancelled');

  // Enter on a decision whose group then leaves, and on the close button of its notice: the focus
  // lands on the panel's heading, then on the page's, never on the page itself.
  const onto = async (heading) => {
    const landed = await until(`the focus on the heading "${heading}"`, `const a = document.activeElement;
      return a && /^H[12]$/.test(a.tagName) && a.innerText.trim() === arguments[0] ? 'there' : null`, [heading], 10000)
      .catch(() => run(focusNow));
    if (landed !== 'there') throw new Error(`the focus is on ${landed.what}, not on the heading "${heading}"`);
  };
  await run(`[...document.querySelectorAll('.approval:not(.history) button')].find((b) => b.innerText.trim() === 'Deny').focus(); return true`);
  x('key', 'Return');
  await until('the denial notice', `const b = document.querySelector('.banner-messages [role=status] .banner-text');
    return b && b.innerText === 'Request denied.'`, [], 60000);
  await until('the request decided', `return !document.querySelector('.approval:not(.history)')`, [], 60000);
  await onto('Network activity');
  await run(`document.querySelector('.banner-messages [role=status] .banner-dismiss').focus(); return true`);
  x('key', 'Return');
  await until('the notice closed', `return !document.querySelector('.banner-messages .banner')`, [], 10000);
  await onto('Quarnvale');
  console.log('keyboard: every dialog kept Tab and Shift+Tab; the focus stayed off the page');
}

await drive({ driverUrl, binary, shots }, steps);
