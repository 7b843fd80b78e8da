// End-to-end: drives the real desktop window through WebKit's WebDriver against the demo runtime.
//   node desktop_e2e.mjs <webdriver-url> <desktop-binary> <screenshot-dir> <webdriver-log>
// Every step saves a screenshot; a failure saves one more and exits non-zero. QV_E2E_WINDOW_GRAB names
// the program that reads the window back from the X server (tests/shell/e2e/window_grab.cpp).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  ELEMENT, button, click, drive, find, gatewayFault, openConsole, refuseNextStop, run, s, screenshot, shotPath, sleep, until, wd,
} from './webdriver.mjs';

const [driverUrl, binary, shots, driverLog] = process.argv.slice(2);

// What the screen shows in the window's lower corner, where the notices stand, read from the X server,
// not from the web view.
const windowGrab = process.env.QV_E2E_WINDOW_GRAB;
async function cornerOnScreen(name) {
  const rect = await run(`const k = devicePixelRatio, w = 456, h = 120;
    return [innerWidth - w, innerHeight - h, w, h].map((v) => Math.round(v * k))`);
  const file = shotPath(`${name}-screen`);
  const out = execFileSync(windowGrab, ['Quarnvale Desktop', ...rect.map(String), file], { encoding: 'utf8' });
  return { rect, hash: JSON.parse(out).hash };
}

// One key pressed and let go, as the keyboard does, on whatever has the focus.
async function pressKey(key) {
  await wd('POST', s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [
    { type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });
  await wd('DELETE', s('/actions'));
}
const ENTER = '\uE007';
const SPACE = ' ';
// Where the keyboard focus is: "heading" for the silo's heading, else the focused button's text.
const focusNow = `const a = document.activeElement;
  if (!a || a === document.body) return 'page';
  if (a.matches('.detail-head h2')) return 'heading';
  return a.tagName === 'BUTTON' ? a.innerText.trim() : a.tagName;`;
// The decided request has left the pending requests.
const requestLeft = `return ![...document.querySelectorAll('.approval:not(.history)')].some((a) => a.innerText.includes(arguments[0]))`;
const detailState = `const d = document.querySelector('.detail-head');
  return d ? { text: d.innerText, busy: [...d.querySelectorAll('.controls button')].some((b) => b.disabled) } : null`;

// A life-cycle action in the detail view, pressed by click or by a key on its focused button: once the
// silo has reached `after`, the focus is on `focus` (the heading, or the same action's button), and one
// more press of the key acts on nothing else (a heading takes no press; the same action's button may
// only run that action again, which is left unpressed here).
async function lifecycle(caption, by, after, focus) {
  if (by === 'click') {
    await click(button(caption, "//*[contains(@class,'detail-head')]"));
  } else {
    const id = await find(button(caption, "//*[contains(@class,'detail-head')]"));
    await run('arguments[0].scrollIntoView({ block: "center" }); arguments[0].focus(); return true', { [ELEMENT]: id });
    await pressKey(by === 'Enter' ? ENTER : SPACE);
  }
  // The action's notice says that it ran ("Stopped beta.").
  const done = `${caption.replace(/e?$/, 'ed').replace('Stoped', 'Stopped')} `;
  await until(`the notice of ${caption}`, `const b = document.querySelector('.banner-messages [role=status] .banner-text');
    const h = document.querySelector('.detail-head h2');
    return b && h && b.innerText === arguments[0] + h.innerText.trim() + '.'`, [done], 60000);
  await until(`the silo ${after} after ${caption}`, `const d = document.querySelector('.detail-head');
    return d && d.querySelector('.detail-states').innerText.split(/[^a-z]+/).includes(arguments[0]) &&
      ![...d.querySelectorAll('.controls button')].some((b) => b.disabled)`, [after], 60000);
  const at = await until(`the focus after ${caption}`, `const f = (() => { ${focusNow} })();
    return f === arguments[0] ? f : null`, [focus], 60000).catch(async () => run(focusNow));
  if (at !== focus) throw new Error(`after ${caption} by ${by} the focus is on "${at}", not on "${focus}"`);
  if (focus !== 'heading') return;
  const before = await run(detailState);
  await pressKey(by === 'Space' ? SPACE : ENTER);
  const then = await run(detailState);
  if (then.busy || then.text !== before.text) {
    throw new Error(`one more key press after ${caption} changed the silo: ${JSON.stringify(before)} → ${JSON.stringify(then)}`);
  }
}

async function main() {
  // Policy violations from here on are also recorded in the page.
  await run(`window.__e2eViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__e2eViolations.push(e.violatedDirective + ' ' + e.blockedURI));
    return true;`);
  await openConsole();
  await screenshot('silos');

  // Start the stopped silo and see its status change.
  await click(`//*[contains(@class,'silo-card')][.//*[normalize-space()='beta'] or contains(normalize-space(),'beta')]`);
  await until('the detail of beta', `const h = document.querySelector('.detail-head h2'); return h && h.innerText.includes('beta')`);
  await until('beta stopped', `const d = document.querySelector('.detail-head'); return d && /\\bstopped\\b/.test(d.innerText)`);
  // Start by click: the Start button goes, and the focus waits on the heading, not on "Open browser".
  await lifecycle('Start', 'click', 'running', 'heading');
  await screenshot('beta-running', '.detail-head');

  // The demo runtime raises a request for a silo that starts; decide it and find it in the history.
  const destination = await until('a pending request for beta',
    `const a = document.querySelector('.approval:not(.history)'); return a ? a.innerText : null`, [], 60000);
  await screenshot('pending-request', '.approval:not(.history)');
  const firstLine = destination.split('\n').find((l) => /\.example/.test(l)) || destination.split('\n')[0];
  const host = (firstLine.match(/[a-z0-9.-]+\.example/) || [firstLine.trim()])[0];
  await click(button('Allow once', `//*[contains(@class,'approval') and not(contains(@class,'history'))]`));
  await until('the approval notice', `return document.body.innerText.includes('Approved once.')`);
  // The notice comes before the list is read again: the tabs are clicked once the decided request
  // has left it, which moves the tabs when the page stands scrolled to its end.
  await until(`the request for ${host} decided`, requestLeft, [host]);
  await click(`//button[@role='tab'][contains(normalize-space(),'Decision history')]`);
  await until(`the decision for ${host} in the history`,
    `return [...document.querySelectorAll('.approval.history')].some((a) => a.innerText.includes(arguments[0]))`, [host], 60000);
  await screenshot('decision-history', '.approval.history');

  // The terminal tab connects to the demo's tty endpoint and echoes what is typed.
  await click(`//button[@role='tab'][contains(normalize-space(),'Terminal')]`);
  await until('a connected terminal', `const s = document.querySelector('.terminal-state'); return s && s.innerText === 'connected'`);
  await until('the greeting', `const r = document.querySelector('.xterm-rows, .xterm-screen'); return r && r.innerText.includes('demo terminal')`);
  const input = await find(`//textarea[contains(@class,'xterm-helper-textarea')]`);
  await wd('POST', s(`/element/${input}/value`), { text: 'hello silo\uE007' });
  await until('the echoed input', `const r = document.querySelector('.xterm-rows, .xterm-screen'); return r && r.innerText.includes('echo: hello silo')`);
  await screenshot('terminal-echo', '.terminal-view');
  // Tab and Escape belong to the program in the terminal; F6, which the hint beside it names, leaves it.
  const inTerminal = `const a = document.activeElement; return a && a.matches('.xterm-helper-textarea') ? 'terminal'
    : a && a.matches('.terminal-head h3') ? 'heading' : (a ? a.tagName : 'page')`;
  for (const key of ['\uE004', '\uE00C']) {
    await pressKey(key);
    const at = await run(inTerminal);
    if (at !== 'terminal') throw new Error(`a key the program should get took the focus to ${at}`);
  }
  const hint = await run(`return document.querySelector('.terminal-head .terminal-hint').innerText`);
  if (hint !== 'Press F6 to leave the terminal') throw new Error(`the terminal's hint reads "${hint}"`);
  await pressKey('\uE036');
  const left = await run(inTerminal);
  if (left !== 'heading') throw new Error(`F6 left the focus on ${left}, not on the terminal's heading`);

  // The other life-cycle actions of the detail view, by key and by click: Stop (Enter) and Recover
  // (Space) take their own buttons away, Restart stays where it was.
  await click(`//button[contains(@class,'back')][normalize-space()='← Back']`);
  await lifecycle('Stop', 'Enter', 'stopped', 'heading');
  await screenshot('beta-stopped-by-key', '.detail-head');
  await lifecycle('Recover', 'Space', 'running', 'heading');
  await lifecycle('Restart', 'click', 'running', 'Restart');
  await screenshot('beta-restarted', '.detail-head');
  // The notice of the last action stands clear of the silo's heading and status chips.
  const covered = await run(`const n = document.querySelector('.banner-messages [role=status] .banner');
    if (!n) return 'no notice';
    const b = n.getBoundingClientRect();
    return ['.detail-head h2', '.detail-head .detail-states'].filter((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom;
    }).join(', ')`);
  if (covered === 'no notice') throw new Error('no notice after the restart');
  if (covered) throw new Error(`the notice covers ${covered}`);

  // Download the pi image from the images panel, follow its progress, then create a silo from it.
  await click(button('← All silos'));
  const imageRow = `//*[contains(@class,'silo-images')]//*[contains(@class,'silo-image-row')][.//strong[normalize-space()='Pi coding agent']]`;
  await find(`${imageRow}[.//*[normalize-space()='Not downloaded']]`);
  await screenshot('image-not-downloaded', '.silo-images');
  await click(button('Download', imageRow));
  const phases = new Set();
  const end = Date.now() + 120000;
  for (;;) {
    const seen = await run(`const row = [...document.querySelectorAll('.silo-image-row')].find((r) => r.innerText.includes('Pi coding agent'));
      if (!row) return null;
      const phase = row.querySelector('.silo-image-phase');
      const bar = row.querySelector('[role=progressbar]');
      return { phase: phase ? phase.innerText : null, value: bar ? bar.getAttribute('aria-valuenow') : null,
               ready: !!row.querySelector('.state.ready'), failed: row.querySelector('.silo-image-failed')?.innerText || null };`);
    if (seen && seen.failed) throw new Error(`the image download failed: ${seen.failed}`);
    if (seen && seen.phase) {
      const first = !phases.size;
      phases.add(seen.phase.split(' ')[0]);
      if (first) await screenshot('image-downloading', '.silo-images');
    }
    if (seen && seen.ready) break;
    if (Date.now() > end) throw new Error(`the image did not become ready (phases seen: ${[...phases].join(', ')})`);
    await sleep(100);
  }
  if (!phases.has('Downloading')) throw new Error(`no download progress was shown (phases seen: ${[...phases].join(', ')})`);
  await screenshot('image-ready', '.silo-images');
  const archive = path.join(process.env.PROGRAMDATA, 'quarnvale', 'images', 'pi-agent-2024.06.1.tar');
  if (!fs.existsSync(archive) || fs.existsSync(archive + '.part')) throw new Error(`no verified archive at ${archive}`);

  await click(button('+ New silo'));
  await find(`//*[@role='dialog']//select[option[@value='pi']]`);
  const siloId = await find(`//*[@role='dialog']//label[contains(normalize-space(),'Silo ID')]//input`);
  await wd('POST', s(`/element/${siloId}/value`), { text: 'pi-one' });
  await screenshot('new-silo-from-pi', '[role=dialog]');
  await click(button('Create silo', `//*[@role='dialog']`));
  await until('the silo made from the pi image', `const t = [...document.querySelectorAll('.silo-card, .detail-head')].map((c) => c.innerText).join(' ');
    return t.includes('pi-one')`, [], 60000);
  // The notice follows the create job, and claims the silo only once the job has succeeded.
  await until('the created notice for pi-one', `return document.body.innerText.includes('Silo pi-one created.')`, [], 60000);
  await screenshot('silo-from-pi');
  if (await run(`return [...document.querySelectorAll('button')].some((b) => b.innerText.trim() === '← All silos')`)) {
    await click(button('← All silos'));
  }

  // Pair the demo's remote gateway through the Runtime section, test the pairing, select the
  // runtime, go back to the local one and remove the pairing.
  const gateway = {
    address: process.env.QV_DEMO_GATEWAY_ADDRESS,
    fingerprint: process.env.QV_DEMO_GATEWAY_FINGERPRINT,
    code: process.env.QV_DEMO_GATEWAY_CODE,
  };
  if (!gateway.address || !gateway.fingerprint || !gateway.code) throw new Error('the demo runtime gave no gateway to pair with');
  const remoteBox = `//*[@role='group' and @aria-label='Remote runtime']`;
  const localBox = `//*[@role='group' and @aria-label='Local runtime']`;
  const row = `//*[contains(@class,'runtime-row')][.//small[contains(normalize-space(),'${gateway.address}')]]`;
  // By keyboard alone: Enter on Pair… opens the dialog, Enter in a field submits it.
  const pairOpener = await find(button('Pair…', remoteBox));
  await run('arguments[0].scrollIntoView({ block: "center" }); arguments[0].focus(); return true', { [ELEMENT]: pairOpener });
  await pressKey(ENTER);
  await find(`//form[contains(@class,'dialog')][.//h2[normalize-space()='Pair a remote runtime']]`);
  const field = (label) => `//form[contains(@class,'dialog')]//label[contains(normalize-space(),'${label}')]//input`;
  // The fingerprint as an operator copies it, in groups of four; first with its last digit wrong.
  const grouped = gateway.fingerprint.match(/.{4}/g).join(':');
  const last = grouped.slice(-1);
  const wrong = grouped.slice(0, -1) + (last === '0' ? '1' : '0');
  for (const [label, text] of [['Address', gateway.address], ['Gateway fingerprint', wrong], ['Pairing code', gateway.code]]) {
    await wd('POST', s(`/element/${await find(field(label))}/value`), { text });
  }
  await screenshot('pairing-dialog', 'form.dialog');
  await pressKey(ENTER);
  // The pin refuses the gateway before the code is spent. The failure is announced in the dialog,
  // and the focus, which the fields dropped while they were disabled, is back on the fingerprint.
  const pairingRefusal = await until('the failed pairing', `const e = document.querySelector('form.dialog [role=alert]');
    return e && !document.querySelector('form.dialog input:disabled') ? e.innerText : null`, [], 60000);
  const fieldAtFault = await run(`const a = document.activeElement; return a && a.tagName === 'INPUT' ? a.placeholder : (a ? a.tagName : 'page')`);
  if (fieldAtFault !== '8 groups of 4 hex characters') {
    throw new Error(`after the failed pairing ("${pairingRefusal}") the focus is on ${fieldAtFault}, not on the fingerprint`);
  }
  await screenshot('pairing-refused', 'form.dialog');
  // Select all (Control+A), type the right fingerprint, and Enter.
  await wd('POST', s(`/element/${await find(field('Gateway fingerprint'))}/value`), { text: `\uE009a\uE009${grouped}\uE007` });
  const paired = await until('the pairing notice',
    `const b = document.querySelector('.banner.ok .banner-text'); return b && b.innerText.startsWith('Paired ') ? b.innerText : null`, [], 60000);
  if (!paired.includes(`(${gateway.address})`)) throw new Error(`unexpected pairing notice: ${paired}`);
  await find(row);
  if (await run(`return !!document.querySelector('form.dialog')`)) throw new Error('the pairing dialog stayed open');
  // Pair… has become Select: the focus waits on the Runtime heading, and one more Enter selects nothing.
  await find(button('Select', remoteBox));
  const afterPairing = await until('the focus after pairing', `const a = document.activeElement;
    return a && a.matches('.runtime-section h2') ? 'heading' : null`, [], 60000).catch(() => run(focusNow));
  if (afterPairing !== 'heading') throw new Error(`after pairing the focus is on "${afterPairing}", not on the Runtime heading`);
  // Read once the page has drawn what the key changed.
  const runtimeState = () => wd('POST', s('/execute/async'), { args: [], script: `const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done({
      remote: document.querySelector('[aria-label="Remote runtime"]').innerText,
      active: [...document.querySelectorAll('.runtime-row strong')].some((s) => s.innerText.startsWith('●')),
      notice: document.querySelector('.banner-messages [role=status]').innerText })))` });
  const beforeEnter = await runtimeState();
  await pressKey(ENTER);
  const afterEnter = await runtimeState();
  if (afterEnter.active || JSON.stringify(afterEnter) !== JSON.stringify(beforeEnter)) {
    throw new Error(`one more Enter after pairing changed the runtime: ${JSON.stringify(beforeEnter)} → ${JSON.stringify(afterEnter)}`);
  }
  await screenshot('paired', '.runtime-section');

  await click(button('Test pairing', row));
  await until('the pair-test notice', `const b = document.querySelector('.banner.ok .banner-text'); return b && /^Pairing to .+ verified\.$/.test(b.innerText)`);

  await click(button('Select', remoteBox));
  await until('the remote runtime selected', `return document.body.innerText.includes('Now targeting the remote runtime.')`);
  await find(`${row}//strong[starts-with(normalize-space(),'●')]`);
  // The automatic pair test of the newly active runtime passed and its silo list reads.
  await until('the remote runtime answering the pair test',
    `const s = document.querySelector('[aria-label="Remote runtime"] .state'); return s && s.innerText === 'Connected'`);
  await screenshot('remote-selected', '.runtime-section');

  // The remote runtime's own silos, none of the local names.
  await until('the remote silos', `const t = [...document.querySelectorAll('.silo-card')].map((c) => c.innerText).join(' ');
    return t.includes('orion') && t.includes('lyra') && t.includes('vega') && !t.includes('alpha') && !t.includes('beta')`);
  await screenshot('remote-silos');

  // A remote create whose dialog is closed while its job runs: when the job ends, its row leaves the
  // jobs banner and the notice comes in the same update. The screen, read back from the X server
  // where the notices stand, must show it; WebKitGTK once kept the old text there (in a layer that
  // the same update moved) until the window was resized.
  if (!windowGrab) throw new Error('QV_E2E_WINDOW_GRAB names no program to read the screen with');
  const gatewayControl = process.env.QV_DEMO_GATEWAY_CONTROL;
  await run(`for (const b of document.querySelectorAll('.banner-messages .banner-dismiss')) b.click(); return true`);
  await until('no notice', `return !document.querySelector('.banner-messages .banner')`);
  await screenshot('before-remote-create');
  const before = await cornerOnScreen('corner-before-remote-create');
  // The gateway holds the create's answer back until it is released below, once the dialog has
  // closed while the job runs (at most 20 s, inside the client's 30 s wait for a body).
  await gatewayFault(gatewayControl, { name: 'stall-body', ms: 20000, route: '/v1/workspace', method: 'CreateWorkspace', times: 1 });
  await click(button('+ New silo'));
  const remoteId = await find(`//*[@role='dialog']//label[contains(normalize-space(),'Silo ID')]//input`);
  await wd('POST', s(`/element/${remoteId}/value`), { text: 'orion-two' });
  await click(button('Create silo', `//*[@role='dialog']`));
  await find(`//*[@role='dialog']//button[normalize-space()='Creating…']`);
  // A click on the backdrop closes the busy dialog; the job goes on.
  await wd('POST', s('/actions'), { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', origin: 'viewport', x: 4, y: 4 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
  await wd('DELETE', s('/actions'));
  await until('the dialog closed', `return !document.querySelector('[role=dialog]')`);
  const during = await run(`const b = document.querySelector('.banner-messages [role=status] .banner-text');
    return { notice: b ? b.innerText : '', running: [...document.querySelectorAll('.banner.jobs .job')]
      .some((j) => /running|queued/.test(j.className) && j.innerText.includes('Creating silo orion-two')) }`);
  if (!during.running) throw new Error('the create of orion-two was no longer running when its dialog closed');
  if (during.notice !== '') throw new Error(`the notice "${during.notice}" came while the create ran`);
  const released = await fetch(`${gatewayControl}/release`, { method: 'POST', body: '{}' });
  if (!released.ok) throw new Error(`the gateway did not release the create's answer: ${await released.text()}`);
  await until('the created notice for orion-two', `const b = document.querySelector('.banner-messages [role=status] .banner-text');
    return b && b.innerText === 'Silo orion-two created.'`, [], 60000);
  // The screen may follow the page late on a loaded machine, never by a minute.
  let after = await cornerOnScreen('corner-after-remote-create');
  for (const end = Date.now() + 60000; after.hash === before.hash && Date.now() < end;) {
    await sleep(250);
    after = await cornerOnScreen('corner-after-remote-create');
  }
  if (after.hash === before.hash) {
    throw new Error(`the screen shows no notice where the page says "Silo orion-two created." (${after.rect.join(',')})`);
  }
  await screenshot('remote-created', '.banner-messages');
  if (await run(`return [...document.querySelectorAll('button')].some((b) => b.innerText.trim() === '← All silos')`)) {
    await click(button('← All silos'));
  }
  // Start the stopped remote silo, decide the request it raises and find the decision in its history.
  await click(`//*[contains(@class,'silo-card')][.//*[normalize-space()='lyra'] or contains(normalize-space(),'lyra')]`);
  await until('the detail of lyra', `const h = document.querySelector('.detail-head h2'); return h && h.innerText.includes('lyra')`);
  await until('lyra stopped', `const d = document.querySelector('.detail-head'); return d && /\\bstopped\\b/.test(d.innerText)`);
  await click(button('Start'));
  await until('lyra running', `const d = document.querySelector('.detail-head'); return d && /\\brunning\\b/.test(d.innerText)`, [], 60000);
  const remoteRequest = await until('a pending request for lyra',
    `const a = document.querySelector('.approval:not(.history)'); return a ? a.innerText : null`, [], 60000);
  await screenshot('remote-pending-request', '.approval:not(.history)');
  const remoteHost = (remoteRequest.match(/[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}/) || [remoteRequest.split('\n')[0].trim()])[0];
  await click(button('Allow once', `//*[contains(@class,'approval') and not(contains(@class,'history'))]`));
  await until('the remote approval notice', `const b = document.querySelector('.banner.ok .banner-text'); return b && b.innerText === 'Approved once.'`);
  await until(`the request for ${remoteHost} decided`, requestLeft, [remoteHost]);
  await click(`//button[@role='tab'][contains(normalize-space(),'Decision history')]`);
  await until(`the decision for ${remoteHost} in the remote history`,
    `return [...document.querySelectorAll('.approval.history')].some((a) => a.innerText.includes(arguments[0]))`, [remoteHost], 60000);
  await screenshot('remote-decision-history', '.approval.history');

  // The running remote silo's in-app terminal goes through the loopback forwarder to the
  // gateway's terminal tunnel, a shell like the local demo's: a greeting and prompt, lines answered.
  const control = process.env.QV_DEMO_GATEWAY_CONTROL;
  const tunnelsBefore = (await (await fetch(`${control}/stats`)).json()).tunnels_total;
  await click(`//button[@role='tab'][contains(normalize-space(),'Terminal')]`);
  await until('a connected remote terminal', `const s = document.querySelector('.terminal-state'); return s && s.innerText === 'connected'`);
  const remoteInput = await find(`//textarea[contains(@class,'xterm-helper-textarea')]`);
  await until('the remote greeting', `const r = document.querySelector('.xterm-rows, .xterm-screen');
    return r && r.innerText.includes('remote demo terminal of silo lyra') && r.innerText.includes('$')`);
  await wd('POST', s(`/element/${remoteInput}/value`), { text: 'hello lyra\uE007' });
  await until('the remote line answered', `const r = document.querySelector('.xterm-rows, .xterm-screen'); return r && r.innerText.includes('echo: hello lyra')`);
  await screenshot('remote-terminal-echo', '.terminal-view');
  const tunnelled = (await (await fetch(`${control}/requests`)).json()).filter((r) => r.route === '/v1/tunnel').map((r) => r.path);
  if (tunnelled[tunnelled.length - 1] !== '/v1/tunnel/lyra/terminal') throw new Error(`the gateway saw the tunnels ${JSON.stringify(tunnelled)}`);
  const tunnelsAfter = (await (await fetch(`${control}/stats`)).json()).tunnels_total;
  if (tunnelsAfter !== tunnelsBefore + 1) throw new Error(`tunnels at the gateway: ${tunnelsBefore} before, ${tunnelsAfter} after`);
  await click(`//button[contains(@class,'back')][normalize-space()='← Back']`);

  // A remote job that fails reaches the jobs banner: the gateway refuses the next stop, once.
  const refusal = 'the demo gateway keeps lyra running';
  await refuseNextStop(control, refusal);
  await click(button('Stop'));
  await until('the stop notice', `const b = document.querySelector('.banner.ok .banner-text'); return b && b.innerText === 'Stopped lyra.'`);
  await until('the failed remote stop in the jobs banner', `return [...document.querySelectorAll('.banner.jobs .job.failed')]
    .some((j) => j.innerText.includes('Stopping silo lyra') && j.innerText.includes(arguments[0]))`, [refusal], 60000);
  await screenshot('remote-stop-failed', '.banner.jobs');
  await click(button('← All silos'));

  await click(button('Select', localBox));
  await until('the local runtime selected', `return document.body.innerText.includes('Now targeting the local runtime.')`);
  // Back to the list, wherever the local silo that was open before now shows.
  if (await run(`return [...document.querySelectorAll('button')].some((b) => b.innerText.trim() === '← All silos')`)) {
    await click(button('← All silos'));
  }
  await until('the local silos again, read without error', `const t = [...document.querySelectorAll('.silo-card')].map((c) => c.innerText).join(' ');
    return t.includes('alpha') && t.includes('beta') && !document.querySelector('.banner.error, .banner.offline')`);

  await click(button('Remove', row));
  await find(`//*[contains(@class,'dialog')][.//h2[normalize-space()='Remove remote runtime']]`);
  await click(button('Remove runtime'));
  await until('the removal notice', `const b = document.querySelector('.banner.ok .banner-text'); return b && b.innerText.startsWith('Removed remote runtime ')`);
  await until('the pairing gone', `return !document.querySelector('.runtime-row')`);
  await screenshot('pairing-removed', '.runtime-section');

  // Violations after load were recorded above; what the first load needed must all have arrived.
  const violations = await run('return window.__e2eViolations');
  if (violations.length) throw new Error(`policy violations in the page: ${violations.join('; ')}`);
  const missing = await run(`const out = [];
    for (const l of document.querySelectorAll('link[rel=stylesheet]')) {
      let rules = 0; try { rules = l.sheet ? l.sheet.cssRules.length : 0; } catch (e) {}
      if (!rules) out.push('stylesheet ' + l.href);
    }
    for (const img of document.images) if (!img.complete || img.naturalWidth === 0) out.push('image ' + img.src.slice(0, 60));
    if (!window.__QUARNVALE_HOST__) out.push('host bridge');
    return out;`);
  if (missing.length) throw new Error(`not loaded under the page policy: ${missing.join('; ')}`);
  // The program's console messages (automation mode) land in the driver's log, the first load's too.
  const log = fs.existsSync(driverLog) ? fs.readFileSync(driverLog, 'utf8') : '';
  const cspLines = log.split('\n').filter((l) => /CONSOLE SECURITY|Content Security Policy|Refused to /i.test(l));
  if (cspLines.length) throw new Error(`policy errors on the console:\n${cspLines.join('\n')}`);
  console.log('end-to-end: all steps passed');
}

await drive({ driverUrl, binary, shots }, main);
