// SPDX-License-Identifier: MIT
// A pilot's journeys through the real page in Chromium, against launcher-devhost (the launcher's native side)
// and launcher-devstack (auth service, releases, signed launcher updates, demo game). The journeys follow one
// another on one machine, as a user would: each starts from where the previous one left the launcher.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { AxeBuilder } from '@axe-core/playwright';
import { chromium } from 'playwright-core';
import { Devhost, Devstack, runProgram } from './lib/processes.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = resolve(here, '..', '..');
const buildDir = resolve(root, process.env.BRISVANE_BUILD_DIR || 'build');
const bin = join(buildDir, 'bin');
const screenshotDir = join(root, 'build', 'screenshots', 'e2e');

// Small releases, paced, so that progress is visible for a moment without making the suite slow.
const PAYLOAD_SIZE = 8 << 20;
const DOWNLOAD_RATE = 3_000_000;
const VIEWPORT = { width: 920, height: 640 };

const ALICE = { email: 'alice.pilot@example.com', password: 'correct horse 1' };
const BOB = { email: 'bob.pilot@example.com', password: 'battery staple 2' };
// The pilots of the keyboard journey, of the crowded roster and of the journey without a network.
const KEYS = [{ email: 'kim.keys@example.com', password: 'tab enter 3' }, { email: 'lee.keys@example.com', password: 'shift tab 4' }];
const CROWD = Array.from({ length: 8 }, (_, i) => ({ email: `crowd.pilot${i + 1}@example.com`, password: `crowded sky ${i + 1}` }));
const OFFLINE = [{ email: 'remy.offline@example.com', password: 'no network 5' }, { email: 'sam.offline@example.com', password: 'no network 6' }];
const SMALLEST_WINDOW = { width: 820, height: 560 };

let work; // temp folder of this run
let logDir;
let stack;
let host;
const hosts = []; // every dev host this run started, the current one last
let browser;
let page;
let newVersion; // the launcher version published as the update
const bundleDir = () => join(work, 'launcher');
const gameRecord = () => join(work, 'game-starts.jsonl');
const restartRecord = () => join(work, 'restarted-with.txt');
const contentDir = () => join(work, 'home', '.local', 'share', 'com.brisvane.launcher', 'content');
const foreignRequests = [];
const pageErrors = [];

// The version of the launcher this build dir makes, from its CMake cache.
async function builtVersion() {
  const cache = await readFile(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const override = /^BRISVANE_VERSION_OVERRIDE:STRING=(.*)$/m.exec(cache);
  const project = /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(cache);
  const version = (override && override[1]) || (project && project[1]);
  assert.ok(version, `no launcher version in ${buildDir}/CMakeCache.txt`);
  return version;
}

// The next patch version after `version` (its pre-release and build parts dropped).
function nextPatch(version) {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(version);
  assert.ok(m, `not a semantic version: ${version}`);
  return `${m[1]}.${m[2]}.${Number(m[3]) + 1}`;
}

const sha256 = async (file) => createHash('sha256').update(await readFile(file)).digest('hex');

// The installed launcher bundle the dev host treats as its own executable, and the bundle published as the
// update: a launcher whose executable only records the arguments it was started with, plus a payload large
// enough that its download comes in many chunks.
async function makeBundles(installedVersion) {
  // The marker names the bundle's launcher version, as the build writes it.
  const marker = (version) => `# This directory is a Brisvane Launcher bundle.\nversion=${version}\n`;
  await mkdir(bundleDir(), { recursive: true });
  await copyFile(join(bin, 'brisvane-launcher'), join(bundleDir(), 'brisvane-launcher'));
  await writeFile(join(bundleDir(), '.brisvane-launcher-bundle'), marker(installedVersion));

  const stage = join(work, 'update-stage');
  await mkdir(join(stage, 'resources'), { recursive: true });
  await writeFile(join(stage, '.brisvane-launcher-bundle'), marker(newVersion));
  await writeFile(join(stage, 'VERSION'), `${newVersion}\n`);
  await writeFile(join(stage, 'resources', 'payload.bin'), randomBytes(2 << 20));
  const script = join(stage, 'brisvane-launcher');
  await writeFile(script, '#!/bin/sh\n# Stand-in for the next launcher: tells the test how it was started.\n' +
    'printf \'%s\' "${BRISVANE_UPDATED_FROM-}" > "$BRISVANE_E2E_RESTART_RECORD.from"\n' +
    'printf \'%s\\n\' "$@" > "$BRISVANE_E2E_RESTART_RECORD.part" && mv "$BRISVANE_E2E_RESTART_RECORD.part" "$BRISVANE_E2E_RESTART_RECORD"\n');
  await chmod(script, 0o755);
  return stage;
}

async function startDevhost() {
  host = await Devhost.start({
    bin, stack, home: join(work, 'home'), selfPath: join(bundleDir(), 'brisvane-launcher'),
    credentials: process.env.BRISVANE_E2E_CREDENTIALS || 'secret-service', logDir,
    env: {
      BRISVANE_DEMO_GAME_RECORD: gameRecord(),
      BRISVANE_DEMO_GAME_HEADLESS: '1',
      BRISVANE_E2E_RESTART_RECORD: restartRecord(),
    },
  });
  hosts.push(host);
}

// Records, after every change the page makes, the progress label and bar, so transient states can be checked
// after the fact.
function recordProgress() {
  window.__labels = [];
  const look = () => {
    const label = document.querySelector('.progress-label');
    const fill = document.querySelector('.progress .fill');
    const entry = {
      text: label ? label.textContent : null,
      width: fill ? fill.style.width : null,
      indeterminate: fill ? fill.classList.contains('indet') : null,
    };
    const last = window.__labels[window.__labels.length - 1];
    if (!last || last.text !== entry.text || last.width !== entry.width || last.indeterminate !== entry.indeterminate)
      window.__labels.push(entry);
  };
  new MutationObserver(look).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['style', 'class'],
  });
}

const labels = () => page.evaluate(() => window.__labels);
const clearLabels = () => page.evaluate(() => { window.__labels = []; });

// Opens the page from the current dev host and waits for its first screen.
async function openPage() {
  await page.goto(host.url);
  await page.locator('.screen').first().waitFor();
}

// A picture of the page as the user sees it: transitions finished, the pointer off every control.
async function shot(name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), animations: 'disabled' });
}

// Subscribes through the page's own door to a native event and keeps every payload in window.__events[name].
function captureEvents(name) {
  return page.evaluate((event) => {
    window.__events = window.__events || {};
    window.__events[event] = [];
    window.__BRISVANE__.listen(event, (payload) => window.__events[event].push(payload));
  }, name);
}

const acctEmail = () => page.locator('.acct-email');
const openMenu = async () => {
  await page.locator('.acct-btn').click();
  await page.locator('.acct-menu').waitFor();
};
const menuRow = (email) => page.locator('.acct-menu-row', { hasText: email });
const rosterRow = (email) => page.locator('.roster-row', { hasText: email });
// Picks a pilot who is not remembered in the account menu and enters the password in the row's prompt.
const switchWithPassword = async (pilot) => {
  await openMenu();
  await menuRow(pilot.email).locator('.acct-menu-pick').click();
  const prompt = menuRow(pilot.email).locator('input[type=password]');
  await prompt.fill(pilot.password);
  await prompt.press('Enter');
  await acctEmail().filter({ hasText: pilot.email }).waitFor();
};
const submit = () => page.locator('form.signin button[type=submit]');
const mainAction = () => page.locator('.actions .btn.big');

// Runs axe on the page as it is now (every rule axe turns on by default, best practices included) and fails on
// any violation.
const scannedScreens = [];
async function scan(name, { mustSee } = {}) {
  const started = Date.now();
  // Legacy mode runs axe in the page itself (the page has no frames), without opening a page of its own per scan.
  const result = await new AxeBuilder({ page }).setLegacyMode(true).analyze();
  process.stderr.write(`# axe scan of ${name}: ${Date.now() - started} ms\n`);
  const problems = result.violations.map((v) => `${v.id} (${v.help}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(problems, [], `axe found problems on ${name}`);
  // A screen that lasts only a moment: the scan must have looked at the rule's element while it was there.
  if (mustSee) {
    assert.ok(result.passes.some((rule) => rule.id === mustSee && rule.nodes.length > 0),
      `the scan of ${name} ended after the screen was gone (${mustSee} saw nothing)`);
  }
  scannedScreens.push(name);
}

// What has the keyboard focus, in a few words.
const focusedControl = () => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'the bare page';
  return `${el.tagName.toLowerCase()} "${el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.textContent.trim()}"`;
});
const focusIsOn = (selector, text = '') => page.evaluate(([sel, want]) => {
  const el = document.activeElement;
  return Boolean(el && el.matches(sel) && el.textContent.includes(want));
}, [selector, text]);

// Presses Tab (or Shift+Tab) until the focus is on the control matching `selector` and holding `text`.
async function tabTo(selector, text = '', { backwards = false } = {}) {
  for (let presses = 0; presses < 40; presses += 1) {
    if (await focusIsOn(selector, text)) return;
    await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
  }
  assert.fail(`Tab never reached ${selector} "${text}"; the focus is on ${await focusedControl()}`);
}

// The focus settles on a control once the page has drawn what an action changed.
async function expectFocusOn(selector, text, what) {
  const deadline = Date.now() + 5000;
  while (!(await focusIsOn(selector, text))) {
    if (Date.now() > deadline) assert.fail(`${what}: the focus is on ${await focusedControl()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The contrast of the focused control's ring (its outermost box-shadow colour) against the page's background.
const focusRingContrast = () => page.evaluate(() => {
  const rgb = (text) => (text.match(/rgba?\(([^)]+)\)/) || [null, '0,0,0'])[1].split(',').map(Number);
  const shadows = getComputedStyle(document.activeElement).boxShadow.match(/rgba?\([^)]+\)/g) || [];
  const ring = rgb(shadows.at(-1) || 'rgb(0,0,0)');
  const page = rgb(getComputedStyle(document.documentElement).getPropertyValue('--bg').trim().replace(
    /^#(..)(..)(..)$/, (_, r, g, b) => `rgb(${parseInt(r, 16)},${parseInt(g, 16)},${parseInt(b, 16)})`));
  const lum = ([r, g, b]) => [r, g, b].map((c) => c / 255)
    .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
    .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(ring), lum(page)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
});

// Every control and the heading of the screen can be brought into the window and hit with the pointer.
async function expectAllReachable(what) {
  const items = page.locator('main :is(button, input, h1)');
  const count = await items.count();
  assert.ok(count > 0, `${what}: no controls`);
  for (let i = 0; i < count; i += 1) {
    const item = items.nth(i);
    const verdict = await item.evaluate((el) => {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      // Half a pixel either way is rounding, not a control cut off.
      if (r.top < -0.5 || r.left < -0.5 || r.bottom > window.innerHeight + 0.5 || r.right > window.innerWidth + 0.5)
        return `outside the window (${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)})`;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit === el || el.contains(hit) ? 'reachable' : `covered by ${hit ? hit.outerHTML.slice(0, 60) : 'nothing'}`;
    });
    const name = await item.evaluate((el) => el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.textContent.trim() || el.tagName);
    assert.equal(verdict, 'reachable', `${what}: "${name}" is out of reach`);
  }
}

// A second launcher on this machine's stack, with a home folder (so config.json, keyring entries and game) of its
// own; the main journeys' launcher is left as it is.
async function startOwnDevhost(name, extraArgs = []) {
  await mkdir(join(logDir, name), { recursive: true });
  const own = await Devhost.start({
    bin, stack, home: join(work, `${name}-home`), selfPath: join(bundleDir(), 'brisvane-launcher'),
    credentials: process.env.BRISVANE_E2E_CREDENTIALS || 'secret-service', logDir: join(logDir, name),
    env: { BRISVANE_DEMO_GAME_RECORD: join(work, `${name}-game-starts.jsonl`), BRISVANE_DEMO_GAME_HEADLESS: '1' },
    extraArgs,
  });
  hosts.push(own);
  return own;
}

// Polls a condition that changes outside the page (a file written by another process) until it holds.
async function eventually(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function keyringHas(email) {
  try {
    const secret = await runProgram('secret-tool', ['lookup', 'xdg:schema', 'com.brisvane.launcher', 'email', email]);
    return secret.length > 0;
  } catch {
    return false;
  }
}

// What the page shows now, in one short line: the screen and its visible text.
async function pageShows() {
  try {
    const seen = await Promise.race([
      page.evaluate(() => {
        const screen = document.querySelector('.screen');
        const text = (screen || document.body).innerText.replace(/\s+/g, ' ').trim();
        return `${screen ? screen.className : 'no screen'}: ${text}`;
      }),
      new Promise((resolve) => setTimeout(() => resolve('no answer from the page'), 2000)),
    ]);
    return seen.slice(0, 300);
  } catch (error) {
    return `unreadable (${error.message.split('\n')[0]})`;
  }
}

// A journey. When it fails, its error also says what the page showed at that moment and the last commands of the
// newest dev host, so a failure in CI can be read from the one summary line it leaves.
function journey(name, body) {
  test(name, async (t) => {
    try {
      await body(t);
    } catch (error) {
      if (error instanceof Error && page) {
        const latest = hosts.at(-1);
        const commands = latest ? latest.process.stderr.filter((line) => line.startsWith('command ')).slice(-4) : [];
        const note = ` [the page showed ${await pageShows()}; the last commands: ${commands.join(' | ') || 'none'}]`;
        const log = error.message.indexOf('\nCall log:');
        const at = log < 0 ? error.message.length : log;
        error.message = error.message.slice(0, at) + note + error.message.slice(at);
      }
      throw error;
    }
  });
}

const usingKeyring = () => (process.env.BRISVANE_E2E_CREDENTIALS || 'secret-service') === 'secret-service';

before(async () => {
  for (const program of ['launcher-devstack', 'launcher-devhost', 'brisvane-demo-game', 'brisvane-launcher'])
    assert.ok(existsSync(join(bin, program)), `${join(bin, program)} is missing: build it first`);
  work = await mkdtemp(join(process.env.BRISVANE_E2E_TMP || tmpdir(), 'journeys-'));
  logDir = join(buildDir, 'e2e-logs');
  await rm(logDir, { recursive: true, force: true });
  await mkdir(logDir, { recursive: true });
  await mkdir(join(work, 'home'), { recursive: true });
  const installedVersion = await builtVersion();
  newVersion = nextPatch(installedVersion);
  await makeBundles(installedVersion);

  stack = await Devstack.start({ bin, dir: work, payloadSize: PAYLOAD_SIZE, downloadRate: DOWNLOAD_RATE, logDir });
  await stack.admin('unpublish-update');
  await startDevhost();

  const profile = await mkdtemp(join(work, 'chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: VIEWPORT,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  browser.setDefaultTimeout(20000);
  await browser.addInitScript(recordProgress);
  page = browser.pages()[0] || (await browser.newPage());
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith('http://127.0.0.1:') && !url.startsWith('data:')) foreignRequests.push(url);
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
});

after(async () => {
  if (browser) await browser.close();
  for (const each of hosts) await each.stop();
  if (stack) await stack.stop();
  if (work && !process.env.BRISVANE_E2E_KEEP) await rm(work, { recursive: true, force: true });
});

journey('a new pilot signs up with e-mail confirmation, confirms through the mailed link and signs in remembered', async () => {
  await stack.admin('confirm-email', 'on');
  await openPage();
  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('input[type=email]').evaluate((el) => el === document.activeElement), true,
    'the e-mail field is not focused');
  await shot('signin-form');
  await scan('the sign-in form');
  await page.locator('.links button', { hasText: 'Forgot password?' }).click();
  await page.locator('form.signin button[type=submit]', { hasText: 'Send reset link' }).waitFor();
  await scan('the sign-in form asking for a reset link');
  await page.locator('.links button', { hasText: 'Sign in' }).click();

  await page.locator('.links button', { hasText: 'Create account' }).click();
  await page.locator('input[type=email]').fill(ALICE.email);
  await page.locator('input[type=password]').fill(ALICE.password);
  assert.equal(await page.locator('.remember input').isChecked(), true);
  await page.locator('.remember-hint', { hasText: 'Stays signed in — anyone using this computer can launch it.' }).waitFor();
  assert.equal(await submit().textContent(), 'Create account');
  await scan('the sign-up form');
  await submit().click();

  await page.locator('.info', { hasText: 'Account created. Check your email to confirm it, then sign in.' }).waitFor();
  assert.equal(await submit().textContent(), 'Sign in');
  assert.equal(await page.locator('input[type=email]').inputValue(), ALICE.email);
  assert.equal(await page.locator('input[type=password]').inputValue(), ALICE.password);

  // Signing in before confirming is refused with the service's reason; the form keeps its fields.
  await submit().click();
  await page.locator('.error', { hasText: 'Email not confirmed' }).waitFor();
  assert.equal(await page.locator('input[type=password]').inputValue(), ALICE.password);

  const mail = stack.mails().find((line) => line.startsWith(`mail to ${ALICE.email}: confirm your sign-up: `));
  assert.ok(mail, `no confirmation mail for ${ALICE.email}: ${stack.mails().join(' | ')}`);
  const link = mail.slice(mail.indexOf('https://'));
  assert.equal((await stack.get(link)).status, 200);

  await submit().click();
  await acctEmail().filter({ hasText: ALICE.email }).waitFor();
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.0' }).waitFor();
  assert.equal(await page.locator('.error').count(), 0);
  if (usingKeyring()) assert.equal(await keyringHas(ALICE.email), true, 'the remembered sign-in is not in the keyring');
});

journey('installing shows the download progress up to 100% and ends on Play', async () => {
  const manifest = JSON.parse((await stack.get(`${stack.url}/launcher/manifest?platform=linux`)).body);
  await mainAction().filter({ hasText: `Install · ${Math.round(manifest.sizeBytes / 1048576)} MB` }).waitFor();
  await scan('the home screen with Install');
  await captureEvents('install-progress');
  await clearLabels();
  await mainAction().click();

  // Paused from the keyboard while the game archive downloads: no error line, and the main action offers to
  // resume. The pause follows the first sight of the archive under way and nothing slower, so that it lands in the
  // run; wherever in the run it lands, the checks below hold, as they look at both runs together.
  const pause = page.locator('.pause-control button', { hasText: 'Pause' });
  await eventually('the game archive download under way', () => page.evaluate(() =>
    window.__events['install-progress'].some((e) => e.phase === 'download' && e.downloaded < e.total)));
  await pause.focus();
  await page.keyboard.press('Enter');
  await mainAction().filter({ hasText: 'Resume' }).waitFor();
  assert.equal(await page.locator('.error').count(), 0, 'the pause showed an error line');
  assert.equal(await pause.count(), 0, 'the Pause button stays after the pause');
  const pausedRun = { events: await page.evaluate(() => window.__events['install-progress']), labels: await labels() };
  // Opened anew, as after the window was closed and the launcher started again, the page still offers to resume
  // what the paused run fetched.
  await openPage();
  await mainAction().filter({ hasText: 'Resume' }).waitFor();
  await captureEvents('install-progress');
  await clearLabels();
  await mainAction().click();

  // Mid-download: the bar's width follows the percent of the label.
  const label = page.locator('.progress-label', { hasText: /^Downloading ([2-8]\d)% · \d+ MB \/ \d+ MB$/ });
  await label.waitFor();
  await shot('home-installing');
  assert.equal(await mainAction().textContent(), 'Working…');
  assert.equal(await mainAction().isDisabled(), true);
  await scan('the home screen while installing, with Pause');

  await mainAction().filter({ hasText: '▶ Play' }).waitFor({ timeout: 30000 });
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.0 · installed 1.0.0' }).waitFor();
  assert.equal(await page.locator('.progress').count(), 0, 'the progress block stays after the install');

  // What the paused run fetched is not fetched again, so each file's 100% is in one run or the other.
  const resumedEvents = await page.evaluate(() => window.__events['install-progress']);
  const events = [...pausedRun.events, ...resumedEvents];
  const complete = (phase, size) => (e) => e.phase === phase && e.total === size && e.downloaded === size;
  const shellDone = events.find(complete('download', manifest.sizeBytes));
  assert.ok(shellDone, 'the game archive download never reached 100%');
  for (const file of manifest.content) {
    assert.ok(events.some(complete('content', file.sizeBytes)), `the download of ${file.name} never reached 100%`);
  }
  assert.equal(resumedEvents.at(-1).phase, 'done');
  const firstInstall = events.findIndex((e) => e.phase === 'install');
  assert.ok(firstInstall > events.indexOf(shellDone), 'unpacking began before the archive was complete');

  const seen = [...pausedRun.labels, ...(await labels())];
  // Every download that completed was shown complete, however quickly the next step followed it.
  for (const done of events.filter((e) => ['download', 'content'].includes(e.phase) && e.total > 0 && e.downloaded === e.total)) {
    const size = done.total < 1073741824 ? `${Math.round(done.total / 1048576)} MB` : `${(done.total / 1073741824).toFixed(1)} GB`;
    const text = `Downloading 100% · ${size} / ${size}`;
    assert.ok(seen.some((l) => l.text === text && l.width === '100%'), `the page never showed "${text}": ${JSON.stringify(seen)}`);
  }
  const downloading = seen.filter((l) => l.text && l.text.startsWith('Downloading '));
  assert.ok(downloading.length >= 3, `too few progress steps shown: ${JSON.stringify(seen)}`);
  for (const l of downloading) {
    const percent = /^Downloading (\d+)% · /.exec(l.text);
    if (percent) assert.equal(l.width, `${percent[1]}%`, `bar and label disagree: ${JSON.stringify(l)}`);
    else assert.equal(l.indeterminate, true);
  }
  assert.ok(seen.some((l) => l.text === null), 'the progress block never went away');
});

journey('Play starts the installed game with its content folder and version', async () => {
  await shot('home-play');
  await scan('the home screen with Play');
  await mainAction().filter({ hasText: '▶ Play' }).click();
  const lines = await eventually('the game to record its start', async () =>
    existsSync(gameRecord()) && (await readFile(gameRecord(), 'utf8')).trim().split('\n'));
  assert.equal(lines.length, 1);
  assert.deepEqual(JSON.parse(lines[0]).args, [`-SWContent=${contentDir()}`, '-SWVersion=1.0.0']);
  for (const name of ['Base.pak', 'Aircraft.pak', 'Update_1_P.pak', 'Docs/Readme.txt'])
    assert.ok(existsSync(join(contentDir(), name)), `${name} is not in the content folder`);
  assert.equal(await page.locator('.error').count(), 0);
});

journey('a new release is noticed when the window comes back to the front, with its patch notes', async () => {
  await openPage();
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.0 · installed 1.0.0' }).waitFor();
  const manifestReads = () => host.process.stderr.filter((line) => line.startsWith('command get_manifest')).length;
  const readsBefore = manifestReads();
  await stack.admin('release', '2');
  const backToFront = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));

  // Just after the home screen read the manifest, coming back to the front asks for nothing.
  await backToFront();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(manifestReads(), readsBefore, 'the manifest was read again at once');
  assert.equal(await page.locator('.topbar-version').textContent(), 'Latest 1.0.0 · installed 1.0.0');

  // A few minutes later (the page's clock moved on), it is read again and the update is offered.
  await page.evaluate(() => {
    const real = Date.now;
    Date.now = () => real() + 4 * 60 * 1000;
  });
  await backToFront();
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.1 · installed 1.0.0' }).waitFor();
  await mainAction().filter({ hasText: /^Update$/ }).waitFor();
  const release = JSON.parse((await stack.get(`${stack.url}/launcher/manifest?platform=linux`)).body);
  if (release.patchNotes) {
    await page.locator('details.notes[open] .notes-text').waitFor();
    assert.equal(await page.locator('.notes-text').textContent(), release.patchNotes);
  }
  await scan('the home screen with an update noticed');
  await stack.admin('release', '1');
});

journey('a content-only update downloads only the changed files', async () => {
  const before = {};
  for (const name of ['Base.pak', 'Docs/Readme.txt', 'Aircraft.pak']) before[name] = await stat(join(contentDir(), name));
  const requestsBefore = stack.requests().length;
  await stack.admin('release', '2');
  const release = JSON.parse((await stack.get(`${stack.url}/launcher/manifest?platform=linux`)).body);

  // The page learns of the new release when it fetches the manifest again: at its next start.
  await openPage();
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.1 · installed 1.0.0' }).waitFor();
  await mainAction().filter({ hasText: /^Update$/ }).waitFor();
  await scan('the home screen with Update');
  await mainAction().filter({ hasText: /^Update$/ }).click();
  await mainAction().filter({ hasText: '▶ Play' }).waitFor({ timeout: 30000 });
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.1 · installed 1.0.1' }).waitFor();

  const downloads = stack.requests().slice(requestsBefore).filter((r) => r.target.startsWith('/downloads/'))
    .map((r) => r.target);
  const changed = release.content.filter((f) => ['Aircraft.pak', 'Update_2_P.pak'].includes(f.name))
    .map((f) => new URL(f.url).pathname);
  assert.deepEqual(downloads.sort(), changed.sort());
  for (const name of ['Base.pak', 'Docs/Readme.txt']) {
    const now = await stat(join(contentDir(), name));
    assert.equal(now.mtimeMs, before[name].mtimeMs, `${name} was written again`);
    assert.equal(now.ino, before[name].ino, `${name} was replaced`);
  }
  assert.notEqual((await stat(join(contentDir(), 'Aircraft.pak'))).mtimeMs, before['Aircraft.pak'].mtimeMs);
  assert.equal(existsSync(join(contentDir(), 'Update_1_P.pak')), false, 'the old patch file stayed');
  assert.equal(await sha256(join(contentDir(), 'Update_2_P.pak')),
    release.content.find((f) => f.name === 'Update_2_P.pak').sha256);

  await mainAction().click();
  const lines = await eventually('the game to record its second start', async () => {
    const all = (await readFile(gameRecord(), 'utf8')).trim().split('\n');
    return all.length >= 2 && all;
  });
  assert.deepEqual(JSON.parse(lines.at(-1)).args, [`-SWContent=${contentDir()}`, '-SWVersion=1.0.1']);
});

journey('a second pilot signs up without confirmation from the account menu, and the menu switches between them', async () => {
  await stack.admin('confirm-email', 'off');
  await openMenu();
  await page.locator('.acct-menu-title', { hasText: 'Pilots' }).waitFor();
  await menuRow(ALICE.email).locator('.roster-hint', { hasText: 'Active' }).waitFor();
  await page.locator('.acct-menu-item', { hasText: '＋ Add account' }).click();

  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('input[type=email]').inputValue(), '');
  await page.locator('.links button', { hasText: 'Cancel' }).waitFor();
  await page.locator('.links button', { hasText: 'Create account' }).click();
  await page.locator('input[type=email]').fill(BOB.email);
  await page.locator('input[type=password]').fill(BOB.password);
  await page.locator('.remember input').uncheck();
  await page.locator('.remember-hint', { hasText: 'Asks for the password every time (keeps it locked).' }).waitFor();
  await submit().click();
  await acctEmail().filter({ hasText: BOB.email }).waitFor();
  // The game is the machine's, not the pilot's: still installed and current.
  await mainAction().filter({ hasText: '▶ Play' }).waitFor();

  // To the remembered first pilot: one click in the menu.
  await openMenu();
  await menuRow(BOB.email).locator('.roster-hint', { hasText: 'Active' }).waitFor();
  await menuRow(ALICE.email).locator('.roster-hint', { hasText: 'Saved' }).waitFor();
  await menuRow(ALICE.email).locator('.acct-menu-pick').click();
  await acctEmail().filter({ hasText: ALICE.email }).waitFor();
  assert.equal(await page.locator('.acct-menu').count(), 0, 'the menu stayed open');

  // Back to the second pilot, who is not remembered: the menu asks for the password in the row.
  await openMenu();
  await menuRow(BOB.email).locator('.roster-hint', { hasText: 'Password' }).waitFor();
  await menuRow(BOB.email).locator('.acct-menu-pick').click();
  const prompt = menuRow(BOB.email).locator('input[type=password][placeholder=Password]');
  await prompt.waitFor();
  assert.equal(await acctEmail().textContent(), ALICE.email);
  await scan('the account menu with its password prompt');
  // A wrong password keeps the menu and the prompt open and says why in the prompt's row.
  await prompt.fill('not the password');
  await prompt.press('Enter');
  await menuRow(BOB.email).locator('.roster-pw .error', { hasText: 'Invalid login credentials' }).waitFor();
  assert.equal(await page.locator('.error').count(), 1);
  assert.equal(await menuRow(BOB.email).locator('.roster-x').count(), 1);
  await scan('the account menu with a refused password');
  await prompt.fill(BOB.password);
  await prompt.press('Enter');
  await acctEmail().filter({ hasText: BOB.email }).waitFor();
  assert.equal(await page.locator('.error').count(), 0);
  if (usingKeyring()) assert.equal(await keyringHas(BOB.email), false, 'an account without "remember" is in the keyring');
});

journey('signing out shows the roster, where the remembered pilot is entered with one click', async () => {
  await openMenu();
  await page.locator('.acct-menu-item', { hasText: 'Sign out' }).click();
  await page.locator('.roster-title', { hasText: 'Choose a pilot' }).waitFor();
  await rosterRow(ALICE.email).locator('.roster-hint', { hasText: 'Saved · tap to enter' }).waitFor();
  await rosterRow(BOB.email).locator('.roster-hint', { hasText: 'Password required' }).waitFor();
  await shot('roster');

  // The page starts afresh on the roster too: the sign-out is the native side's, not the page's.
  await openPage();
  await page.locator('.roster-title', { hasText: 'Choose a pilot' }).waitFor();

  await rosterRow(ALICE.email).locator('.roster-pick').click();
  await acctEmail().filter({ hasText: ALICE.email }).waitFor();
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.1 · installed 1.0.1' }).waitFor();
  assert.equal(await page.locator('.error').count(), 0);
});

journey('a pick of a pilot whose stored sign-in the service revoked shows that pilot signed in with the reason, and signing out signs out that pilot', async () => {
  // The second pilot signs in with the password; the first stays remembered on this machine.
  await switchWithPassword(BOB);

  await stack.admin('revoke', ALICE.email);
  await openMenu();
  await menuRow(ALICE.email).locator('.acct-menu-pick').click();
  // The launcher made the remembered pilot the active one before the service refused the session.
  await acctEmail().filter({ hasText: ALICE.email }).waitFor();
  await page.locator('.hero .error', { hasText: `The session for ${ALICE.email} expired. Please sign in again.` }).waitFor();
  const state = await host.invoke('auth_state');
  assert.equal(state.email, ALICE.email);

  await openMenu();
  await page.locator('.acct-menu-item', { hasText: 'Sign out' }).click();
  await page.locator('.roster-title').waitFor();
  await rosterRow(ALICE.email).locator('.roster-hint', { hasText: 'Password required' }).waitFor();
  if (usingKeyring()) assert.equal(await keyringHas(ALICE.email), false, 'the signed-out pilot kept a stored sign-in');

  // On the roster the pilot now asks for the password, and signs in with it (remembered again).
  await rosterRow(ALICE.email).locator('.roster-pick').click();
  const rosterPrompt = rosterRow(ALICE.email).locator('form.roster-pw input[type=password]');
  await rosterPrompt.fill(ALICE.password);
  await rosterPrompt.press('Enter');
  await acctEmail().filter({ hasText: ALICE.email }).waitFor();
  assert.equal(await page.locator('.error').count(), 0);
  if (usingKeyring()) assert.equal(await keyringHas(ALICE.email), true);
});

journey('forgetting pilots from the account menu and the roster removes their stored sign-in and ends on the empty sign-in form', async () => {
  // To the second pilot, so the remembered first one is saved but not active.
  await switchWithPassword(BOB);
  if (usingKeyring()) assert.equal(await keyringHas(ALICE.email), true);

  // Forgetting from the menu keeps the menu open.
  await openMenu();
  await page.locator(`.acct-menu .roster-x[aria-label="Forget ${ALICE.email}"]`).click();
  await menuRow(ALICE.email).waitFor({ state: 'detached' });
  assert.equal(await page.locator('.acct-menu').count(), 1, 'the menu closed');
  if (usingKeyring()) assert.equal(await keyringHas(ALICE.email), false, 'the forgotten sign-in stayed in the keyring');

  await page.locator('.acct-menu-item', { hasText: 'Sign out' }).click();
  await page.locator('.roster-title').waitFor();
  await rosterRow(BOB.email).locator('.roster-hint', { hasText: 'Password required' }).waitFor();
  assert.equal(await rosterRow(ALICE.email).count(), 0);

  // The account that needs a password opens its inline form in place of its buttons; Cancel brings them back.
  await rosterRow(BOB.email).locator('.roster-pick').click();
  await rosterRow(BOB.email).locator('form.roster-pw input[type=password]').waitFor();
  assert.equal(await rosterRow(BOB.email).locator('.roster-x').count(), 0);
  await rosterRow(BOB.email).locator('.btn-ghost', { hasText: 'Cancel' }).click();
  await page.locator(`.roster-x[aria-label="Forget ${BOB.email}"]`).click();
  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('.links button', { hasText: /^(Cancel|Back to pilots)$/ }).count(), 0);

  await openPage();
  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('.roster').count(), 0);
});

journey('with keys alone a pilot signs up, installs, plays, adds a second pilot, switches back, signs out and forgets', async () => {
  const own = await startOwnDevhost('keyboard');
  const record = join(work, 'keyboard-game-starts.jsonl');
  const [first, second] = KEYS;
  try {
    await page.goto(own.url);
    await page.locator('form.signin').waitFor();
    await expectFocusOn('input[type=email]', '', 'the first screen');

    // Tab past the last control comes round to the first, and Shift+Tab goes back to the last.
    await tabTo('.links button', 'Forgot password?');
    await page.keyboard.press('Tab');
    await expectFocusOn('input[type=email]', '', 'Tab after the last control');
    await page.keyboard.press('Shift+Tab');
    await expectFocusOn('.links button', 'Forgot password?', 'Shift+Tab before the first control');

    await tabTo('.links button', 'Create account', { backwards: true });
    await page.keyboard.press('Enter');
    await page.locator('form.signin button[type=submit]', { hasText: 'Create account' }).waitFor();
    await expectFocusOn('input[type=email]', '', 'the sign-up form');
    await page.keyboard.type(first.email);
    await page.keyboard.press('Tab');
    await page.keyboard.type(first.password);
    await page.keyboard.press('Enter');
    await acctEmail().filter({ hasText: first.email }).waitFor();
    await expectFocusOn('.actions .btn', 'Install', 'the new home screen');

    // The install runs with its button disabled; when it ends the focus is on Play.
    await page.keyboard.press('Enter');
    await page.locator('.progress [role=progressbar]').waitFor();
    await scan('the home screen installing', { mustSee: 'aria-progressbar-name' });
    await mainAction().filter({ hasText: '▶ Play' }).waitFor({ timeout: 30000 });
    await expectFocusOn('.actions .btn', '▶ Play', 'after the install');
    await page.keyboard.press('Enter');
    await eventually('the game to record its start', async () => existsSync(record));

    await tabTo('.acct-btn', '', { backwards: true });
    await page.keyboard.press('Enter');
    await page.locator('.acct-menu').waitFor();
    await tabTo('.acct-menu-item', '＋ Add account');
    await page.keyboard.press('Enter');
    await expectFocusOn('input[type=email]', '', 'the add-account form');
    await tabTo('.links button', 'Create account');
    await page.keyboard.press('Enter');
    await expectFocusOn('input[type=email]', '', 'the sign-up form');
    await page.keyboard.type(second.email);
    await page.keyboard.press('Tab');
    await page.keyboard.type(second.password);
    await page.keyboard.press('Enter');
    await acctEmail().filter({ hasText: second.email }).waitFor();

    // Back to the first pilot (remembered) through the menu.
    await tabTo('.acct-btn');
    await page.keyboard.press('Enter');
    await tabTo('.acct-menu-pick', first.email);
    await page.keyboard.press('Enter');
    await acctEmail().filter({ hasText: first.email }).waitFor();
    assert.equal(await page.locator('.acct-menu').count(), 0);
    await expectFocusOn('.acct-btn', first.email, 'after the switch');

    // Escape closes the menu.
    await page.keyboard.press('Enter');
    await page.locator('.acct-menu').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.acct-menu').waitFor({ state: 'detached' });

    await page.keyboard.press('Enter');
    await tabTo('.acct-menu-item', 'Sign out');
    await page.keyboard.press('Enter');
    await page.locator('.roster-title').waitFor();
    await expectFocusOn('.roster-pick', first.email, 'the roster');

    await tabTo(`.roster-x[aria-label="Forget ${second.email}"]`);
    await page.keyboard.press('Enter');
    await rosterRow(second.email).waitFor({ state: 'detached' });
    assert.match(await focusedControl(), /^button /, 'the focus left the controls when the row went');
    await tabTo('.add-acct');
    await page.keyboard.press('Tab');
    await expectFocusOn('.roster-pick', first.email, 'Tab after the last control of the roster');
    assert.deepEqual((await own.invoke('auth_state')).accounts.map((a) => a.email), [first.email]);
  } finally {
    await own.stop();
  }
});

journey('forgetting by keyboard lands on the next pilot\'s account button, so a second Enter enters that pilot', async () => {
  const own = await startOwnDevhost('forget-keys');
  const pilots = ['fay.keys@example.com', 'gus.keys@example.com', 'hal.keys@example.com'];
  try {
    for (const email of pilots) await own.invoke('sign_up', { email, password: `forget me ${email}`, remember: true });
    await own.invoke('sign_out');
    await page.goto(own.url);
    await page.locator('.roster-title').waitFor();
    await tabTo(`.roster-x[aria-label="Forget ${pilots[0]}"]`);
    assert.ok(await focusRingContrast() >= 3, 'the focus ring of ✕ is too faint');
    await page.keyboard.press('Enter');
    await rosterRow(pilots[0]).waitFor({ state: 'detached' });
    await expectFocusOn('.roster-pick', pilots[1], 'after forgetting the first pilot');
    await page.keyboard.press('Enter');
    await acctEmail().filter({ hasText: pilots[1] }).waitFor();
    assert.deepEqual((await own.invoke('auth_state')).accounts.map((a) => a.email), pilots.slice(1));
  } finally {
    await own.stop();
  }
});

journey('at the smallest window every control of a crowded roster, menu and form can be reached', async () => {
  await stack.admin('confirm-email', 'off');
  const own = await startOwnDevhost('crowd');
  try {
    // Eight pilots, every other one remembered; the last one stays signed in.
    for (const [i, pilot] of CROWD.entries()) await own.invoke('sign_up', { ...pilot, remember: i % 2 === 0 });
    await page.setViewportSize(SMALLEST_WINDOW);
    await page.goto(own.url);
    await acctEmail().filter({ hasText: CROWD.at(-1).email }).waitFor();
    await openMenu();
    await expectAllReachable('the account menu with eight pilots');
    await scan('the account menu with eight pilots');

    await page.locator('.acct-menu-item', { hasText: 'Sign out' }).click();
    await page.locator('.roster-title').waitFor();
    await expectAllReachable('the roster with eight pilots');
    await scan('the roster with eight pilots');
    // A pilot that is not remembered asks for the password in its row.
    await rosterRow(CROWD[1].email).locator('.roster-pick').click();
    await rosterRow(CROWD[1].email).locator('form.roster-pw input[type=password]').waitFor();
    await expectAllReachable('the roster with a password prompt');
    await scan('the roster with a password prompt');
    await rosterRow(CROWD[1].email).locator('.btn-ghost', { hasText: 'Cancel' }).click();

    // The form with both its lines: a reset notice and a refused sign-in.
    await page.locator('.add-acct').click();
    await page.locator('.links button', { hasText: 'Forgot password?' }).click();
    await page.locator('input[type=email]').fill(CROWD[0].email);
    await submit().click();
    await page.locator('.info', { hasText: 'If that email has an account, a reset link is on its way.' }).waitFor();
    await page.locator('input[type=password]').fill('not the password');
    await submit().click();
    await page.locator('.error', { hasText: 'Invalid login credentials' }).waitFor();
    await expectAllReachable('the sign-in form with a notice and an error');
    await scan('the sign-in form with a notice and an error');
    await page.locator('.links button', { hasText: 'Back to pilots' }).click();
    await page.locator('.roster-title').waitFor();

    // Forgetting, by the pointer and by keys. A double click on ✕ forgets one pilot: its second click lands on
    // the row that moved up under the pointer. Separate clicks and key presses forget one pilot each, however
    // quickly the next follows once the row has gone.
    const forget = (pilot) => page.locator(`.roster-x[aria-label="Forget ${pilot.email}"]`);
    const box = await forget(CROWD[0]).boundingBox();
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await rosterRow(CROWD[0].email).waitFor({ state: 'detached' });
    await page.mouse.move(0, 0);
    for (const [pilot, how] of [[CROWD[2], 'click'], [CROWD[3], 'click'], [CROWD[4], 'key'], [CROWD[5], 'key']]) {
      if (how === 'click') await forget(pilot).click();
      else await forget(pilot).press('Enter');
      await rosterRow(pilot.email).waitFor({ state: 'detached', timeout: 5000 });
    }
    const kept = [CROWD[1].email, CROWD[6].email, CROWD[7].email].sort();
    assert.deepEqual((await page.locator('.roster-row .roster-email').allTextContents()).sort(), kept,
      'the pilots left on the roster');
    assert.deepEqual((await own.invoke('auth_state')).accounts.map((a) => a.email).sort(), kept,
      'the pilots the launcher keeps');
  } finally {
    await page.setViewportSize(VIEWPORT);
    await own.stop();
  }
});

// The native commands the game menu uses.
const GAME_CARE_COMMANDS = ['game_storage', 'verify_game', 'repair_game', 'uninstall_game', 'move_game',
  'choose_game_folder', 'open_game_folder', 'open_log_folder'];
const MIB = 1048576;

journey('the game menu by keys: a check finds the game whole, a lost file is repaired, the game moves to a chosen folder and is uninstalled after a confirmation', async (t) => {
  const missing = [];
  for (const name of GAME_CARE_COMMANDS) if (!(await host.knows(name))) missing.push(name);
  if (missing.length > 0) {
    t.skip(`the dev host in ${bin} has no ${missing.join(', ')}: build it from a tree that has the game-care commands`);
    return;
  }
  // The folder the desktop's chooser answers, as a player picks a folder on a bigger disk.
  const chosen = join(work, 'big-disk', 'games');
  await mkdir(chosen, { recursive: true });
  const own = await startOwnDevhost('game-care', ['--folder-choice', chosen]);
  const record = join(work, 'game-care-game-starts.jsonl');
  const pilot = { email: 'gia.care@example.com', password: 'whole files 7' };
  const manifest = JSON.parse((await stack.get(`${stack.url}/launcher/manifest?platform=linux`)).body);
  const megabytes = (bytes) => `${Math.round(bytes / MIB)} MB`;
  const storageLine = page.locator('.actions .storage-line');
  const note = (text) => page.locator('.care-note', { hasText: text });
  try {
    await own.invoke('sign_up', { ...pilot, remember: true });
    await own.invoke('install_update');
    const installed = await own.invoke('game_storage');
    assert.ok(installed.game_bytes > 0, `an installed game that takes nothing: ${JSON.stringify(installed)}`);
    await page.goto(own.url);
    await acctEmail().filter({ hasText: pilot.email }).waitFor();
    await expectFocusOn('.actions .btn', '▶ Play', 'the home screen');
    await storageLine.filter({ hasText: `The game takes ${megabytes(installed.game_bytes)} · ` }).waitFor();
    assert.match(await storageLine.textContent(), /^The game takes \d+ MB · \d+(\.\d)? [GM]B free on this disk$/);

    // The menu by keys: it opens on its first item, the arrows move through it, Escape closes it onto its button.
    await tabTo('.game-btn');
    await page.keyboard.press('Enter');
    await page.locator('.game-menu').waitFor();
    assert.equal(await page.locator('.game-btn').getAttribute('aria-expanded'), 'true');
    await expectFocusOn('.game-menu-item', 'Verify and repair', 'the opened game menu');
    await scan('the home screen with the game menu open');
    assert.deepEqual(await page.locator('.game-menu-item').allTextContents(),
      ['Verify and repair', 'Move game folder…', 'Open game folder', 'Open log folder', 'Uninstall…']);
    await page.keyboard.press('ArrowDown');
    await expectFocusOn('.game-menu-item', 'Move game folder…', 'ArrowDown in the game menu');
    await page.keyboard.press('End');
    await expectFocusOn('.game-menu-item', 'Uninstall…', 'End in the game menu');
    await page.keyboard.press('Escape');
    await page.locator('.game-menu').waitFor({ state: 'detached' });
    await expectFocusOn('.game-btn', '', 'Escape in the game menu');

    // A check of the whole game, with its progress events in the "verify" phase.
    await captureEvents('install-progress');
    await page.keyboard.press('Enter');
    await expectFocusOn('.game-menu-item', 'Verify and repair', 'the game menu opened again');
    await page.keyboard.press('Enter');
    await note('All game files are whole.').waitFor({ timeout: 30000 });
    const events = await page.evaluate(() => window.__events['install-progress']);
    assert.ok(events.some((e) => e.phase === 'verify'), `no "verify" progress: ${JSON.stringify(events)}`);
    await expectFocusOn('.game-btn', '', 'after the check');

    // A content file goes missing: the check names it, and Repair brings back that very file.
    const content = join(work, 'game-care-home', '.local', 'share', 'com.brisvane.launcher', 'content');
    const lost = manifest.content[0];
    await rm(join(content, lost.name));
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await note(`1 file is damaged or missing: content/${lost.name}.`).waitFor({ timeout: 30000 });
    await scan('the home screen with what a check found');
    await tabTo('.care-repair', 'Repair');
    await page.keyboard.press('Enter');
    await note('The game is repaired: every file is whole again.').waitFor({ timeout: 30000 });
    assert.equal(await sha256(join(content, lost.name)), lost.sha256);
    assert.equal(await page.locator('.error').count(), 0);

    // Moved to the folder the chooser answers; Play starts the game from there.
    await tabTo('.game-btn');
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await expectFocusOn('.game-menu-item', 'Move game folder…', 'the game menu for the move');
    await page.keyboard.press('Enter');
    await note(`The game now lives in ${chosen}.`).waitFor({ timeout: 60000 });
    const moved = await own.invoke('game_storage');
    assert.ok(moved.folder.startsWith(chosen), `the game lives in ${moved.folder}, not under ${chosen}`);
    await storageLine.filter({ hasText: `The game takes ${megabytes(moved.game_bytes)} · ` }).waitFor();
    await tabTo('.actions .btn', '▶ Play');
    await page.keyboard.press('Enter');
    const starts = await eventually('the moved game to record its start', async () =>
      existsSync(record) && (await readFile(record, 'utf8')).trim().split('\n'));
    const contentArg = JSON.parse(starts.at(-1)).args.find((arg) => arg.startsWith('-SWContent='));
    const movedContent = contentArg.slice('-SWContent='.length);
    assert.ok(movedContent.startsWith(chosen), `the game was started with its content in ${movedContent}`);
    for (const file of manifest.content) assert.ok(existsSync(join(movedContent, file.name)), `${file.name} did not move`);
    // The headless game ends right after it records its start; while the page still counts it as running, the
    // menu holds back Uninstall. The page asks every few seconds, so this waits until it has seen the game end.
    await page.locator('.game-running').waitFor({ state: 'detached' });

    // Uninstall asks first, saying what goes and what stays; Escape keeps the game.
    const added = join(movedContent, 'My-Livery.pak');
    await writeFile(added, 'a livery the pilot made\n');
    const confirmation = page.locator('[role=alertdialog]');
    await tabTo('.game-btn');
    await page.keyboard.press('ArrowUp');
    await expectFocusOn('.game-menu-item', 'Uninstall…', 'ArrowUp on the game menu button');
    await page.keyboard.press('Enter');
    await confirmation.waitFor();
    await expectFocusOn('.confirm button', 'Cancel', 'the uninstall confirmation');
    assert.equal(await confirmation.locator('.confirm-text').textContent(),
      `This removes the game and its content files from ${moved.folder} and frees ${megabytes(moved.game_bytes)}. ` +
      'Your accounts stay signed in, and files you added to the content folder stay.');
    await scan('the home screen asking to confirm the uninstall');
    await page.keyboard.press('Escape');
    await confirmation.waitFor({ state: 'detached' });
    await expectFocusOn('.game-btn', '', 'Escape in the uninstall confirmation');
    assert.equal((await own.invoke('auth_state')).game_installed, true);

    // Confirmed: the main action offers Install, and only the free room is told.
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await confirmation.waitFor();
    await page.keyboard.press('Tab');
    await expectFocusOn('.confirm button', 'Uninstall', 'Tab in the uninstall confirmation');
    await page.keyboard.press('Enter');
    await mainAction().filter({ hasText: /^Install · \d+ MB$/ }).waitFor({ timeout: 30000 });
    await note('Brisvane Simulator is uninstalled.').waitFor();
    await storageLine.filter({ hasText: /^\d+(\.\d)? [GM]B free on this disk$/ }).waitFor();
    const after = await own.invoke('auth_state');
    assert.equal(after.game_installed, false);
    assert.equal(after.installed_version, null);
    assert.equal(after.email, pilot.email, 'the pilot was signed out by the uninstall');
    assert.equal(existsSync(added), true, 'the file the pilot added was removed');
    for (const file of manifest.content) assert.equal(existsSync(join(movedContent, file.name)), false, `${file.name} stayed`);
    await tabTo('.game-btn');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.locator('.game-menu-item').allTextContents(), ['Open log folder']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.error').count(), 0);
  } finally {
    await own.stop();
  }
});

journey('a tampered launcher update is refused: the splash closes and the sign-in form says why', async () => {
  const stage = join(work, 'update-stage');
  const executableBefore = await sha256(join(bundleDir(), 'brisvane-launcher'));
  await stack.admin('publish-update', '--bundle', stage, '--version', newVersion, '--tamper');
  await openPage();

  const message = `Launcher update to ${newVersion} couldn't be applied (unknown error). Continuing with the current ` +
    `version — reinstall from 127.0.0.1 to update.`;
  await page.locator('form.signin .info', { hasText: message }).waitFor();
  const seen = (await labels()).map((l) => l.text);
  assert.ok(seen.includes(`Updating launcher to ${newVersion}…`), `no update splash: ${JSON.stringify(seen)}`);
  assert.equal(await page.locator('.info').textContent(), message);

  assert.equal(await sha256(join(bundleDir(), 'brisvane-launcher')), executableBefore, 'the bundle was touched');
  assert.equal(existsSync(join(bundleDir(), 'VERSION')), false);
  assert.ok(stack.requests().some((r) => r.target.startsWith('/launcher/download/') && r.status === 200));
  assert.equal(host.process.exitStatus, null, 'the dev host ended after a refused update');
});

journey('the launcher update shows its percent, then "Restarting…", and the launcher restarts into the new bundle', async () => {
  const stage = join(work, 'update-stage');
  await stack.admin('publish-update', '--bundle', stage, '--version', newVersion);
  const restarting = host;
  // The download is held back for a moment, so the splash can be looked at while it waits.
  let releaseDownload;
  const downloadHeld = new Promise((resolve) => { releaseDownload = resolve; });
  await page.route('**/updater/download-and-install', async (route) => {
    await downloadHeld;
    await route.continue();
  });
  await openPage();
  await page.locator('.progress-label', { hasText: `Updating launcher to ${newVersion}…` }).waitFor();
  await scan('the update splash');
  const sweep = () => page.locator('.fill.indet').evaluate((el) => getComputedStyle(el).animationName);
  assert.equal(await sweep(), 'slide');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await sweep(), 'none', 'the bar still sweeps for a player who asked for less motion');
  await page.emulateMedia({ reducedMotion: null });
  releaseDownload();

  const status = await Promise.race([
    restarting.exited,
    new Promise((r) => setTimeout(() => r('still running'), 30000).unref()),
  ]);
  assert.deepEqual(status, { code: 0, signal: null }, 'the dev host did not end with status 0 after the restart');
  await page.locator('.progress-label', { hasText: 'Restarting…' }).waitFor();

  const seen = (await labels()).filter((l) => l.text !== null);
  const texts = seen.map((l) => l.text);
  const percentAt = texts.findIndex((t) => new RegExp(`^Updating launcher to ${newVersion.replaceAll('.', '\\.')}… \\d+%$`).test(t));
  const restartAt = texts.indexOf('Restarting…');
  assert.ok(texts[0] === `Updating launcher to ${newVersion}…`, `the splash began with ${texts[0]}`);
  assert.ok(percentAt > 0, `no percent was shown: ${JSON.stringify(texts)}`);
  assert.ok(restartAt > percentAt, `"Restarting…" did not follow the percent: ${JSON.stringify(texts)}`);
  const percents = texts.slice(0, restartAt).map((t) => /… (\d+)%$/.exec(t)).filter(Boolean).map((m) => Number(m[1]));
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the percent went backwards');
  // The bar sweeps until the download's size is known, then shows the percent of the text.
  for (const l of seen.slice(0, restartAt)) {
    const percent = /… (\d+)%$/.exec(l.text);
    if (percent) assert.deepEqual([l.indeterminate, l.width], [false, `${percent[1]}%`], `bar and text disagree: ${JSON.stringify(l)}`);
    else assert.equal(l.indeterminate, true, `the bar claims a percent before one is known: ${JSON.stringify(l)}`);
  }

  // The new bundle is in place and its executable was started with the dev host's own arguments.
  assert.equal((await readFile(join(bundleDir(), 'VERSION'), 'utf8')).trim(), newVersion);
  const args = await eventually('the new launcher to start', async () =>
    existsSync(restartRecord()) && (await readFile(restartRecord(), 'utf8')));
  assert.deepEqual(args.trimEnd().split('\n'), restarting.args);

  // The harness brings the dev host back (the stand-in launcher does not serve); with the update withdrawn the
  // page starts normally.
  await restarting.stop();
  await stack.admin('unpublish-update');
  await page.unroute('**/updater/download-and-install');
  await startDevhost();
  await openPage();
  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('.info').count(), 0);
});

journey('the built page opened without the launcher says where it runs', async () => {
  const plain = await browser.newPage();
  try {
    // As in an ordinary browser: no door to the native side.
    await plain.route('**/__brisvane__/bridge.js', (route) => route.abort());
    await plain.goto(host.url);
    await plain.locator('main', { hasText: 'This page runs inside the Brisvane launcher. Open the launcher to play.' }).waitFor();
  } finally {
    await plain.close();
  }
});

journey('with no network at all a remembered pilot is entered with one click and the installed game plays', async () => {
  const [remembered, other] = OFFLINE;
  await host.invoke('sign_up', { ...remembered, remember: true });
  await host.invoke('sign_up', { ...other, remember: true });
  await host.invoke('sign_out');
  const startsBefore = (await readFile(gameRecord(), 'utf8')).trim().split('\n').length;

  await stack.stop();
  await host.stop();
  await startDevhost();
  await openPage();
  await rosterRow(remembered.email).locator('.roster-hint', { hasText: 'Saved · tap to enter' }).waitFor();
  await rosterRow(remembered.email).locator('.roster-pick').click();
  await acctEmail().filter({ hasText: remembered.email }).waitFor();
  // The session could not be refreshed; the pilot is in all the same, and the reason is shown.
  await page.locator('.hero .error', { hasText: 'error sending request for url' }).waitFor();
  await mainAction().filter({ hasText: '▶ Play' }).click();
  const lines = await eventually('the game to record its start', async () => {
    const all = (await readFile(gameRecord(), 'utf8')).trim().split('\n');
    return all.length > startsBefore && all;
  });
  assert.deepEqual(JSON.parse(lines.at(-1)).args, [`-SWContent=${contentDir()}`, '-SWVersion=1.0.1']);
});

journey('with the servers down the home screen says so in plain words and offers Try again; Play still works', async () => {
  // The stack is still stopped: the manifest cannot be fetched at the start.
  await openPage();
  const offline = "Can't reach the Brisvane servers. Check your connection.";
  await page.locator('.way-out-text', { hasText: offline }).waitFor();
  await page.locator('.hero .error', { hasText: /^error sending request for url \(/ }).waitFor();
  assert.equal(await page.locator('.topbar-version').textContent(), 'Checking… · installed 1.0.1');
  await scan('the home screen with the servers down');
  // Reached with Tab, so the browser draws the keyboard's focus ring.
  await tabTo('.way-out-retry', 'Try again');
  // Its focus ring stands out against the page: at least 3:1.
  assert.ok(await focusRingContrast() >= 3, 'the focus ring of Try again is too faint');
  const reads = () => host.process.stderr.filter((line) => line.startsWith('command get_manifest')).length;
  const before = reads();
  await page.keyboard.press('Enter');
  await eventually('the manifest to be asked for again', async () => reads() > before);
  await page.locator('.way-out-text', { hasText: offline }).waitFor();
  await mainAction().filter({ hasText: '▶ Play' }).waitFor();
  assert.equal(await mainAction().isDisabled(), false);
});

journey('after a launcher update the first run says so once, and the account menu names the version', async () => {
  // The restart handed the replaced version to the new launcher; a launcher started with it says so.
  const from = await eventually('the restarted launcher to record what it replaced', async () =>
    existsSync(`${restartRecord()}.from`) && (await readFile(`${restartRecord()}.from`, 'utf8')));
  const version = await builtVersion();
  assert.equal(from.trim(), version);
  await mkdir(join(logDir, 'updated'), { recursive: true });
  const updated = await Devhost.start({
    bin, stack, home: join(work, 'updated-home'), selfPath: join(bundleDir(), 'brisvane-launcher'),
    credentials: 'memory', logDir: join(logDir, 'updated'), env: { BRISVANE_UPDATED_FROM: from.trim() },
  });
  hosts.push(updated);
  try {
    await page.goto(updated.url);
    await page.locator('.launcher-updated', { hasText: `Launcher updated to ${version}` }).waitFor();
    await scan('the sign-in form after a launcher update');
  } finally {
    await updated.stop();
  }
  // An ordinary start says nothing of an update.
  await openPage();
  await page.locator('.screen').first().waitFor();
  assert.equal(await page.locator('.launcher-updated').count(), 0);
  if (await page.locator('.acct-btn').count()) {
    await openMenu();
    assert.equal(await page.locator('.acct-menu-about').textContent(), `Brisvane Launcher ${version}`);
    await page.locator('.acct-btn').click();
  }
});

journey('the page asked for nothing outside the dev host, raised no script error, and no password reached a log', () => {
  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(pageErrors, []);
  const output = [stack.process, ...hosts.map((h) => h.process)].flatMap((p) => [...p.stdout, ...p.stderr]);
  assert.ok(output.some((line) => line.includes('POST /auth/v1/token?grant_type=password 200')),
    'the request log has no password sign-in');
  for (const { password } of [ALICE, BOB, ...KEYS, ...CROWD, ...OFFLINE])
    assert.deepEqual(output.filter((line) => line.includes(password)), []);
});
