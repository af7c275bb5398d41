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
import { chromium } from 'playwright-core';
import { Devhost, Devstack, runProgram } from './lib/processes.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = resolve(here, '..', '..');
const buildDir = resolve(root, process.env.BRISVANE_BUILD_DIR || 'build');
const bin = join(buildDir, 'bin');
const screenshotDir = join(root, 'build', 'screenshots', 'e2e');

// Small releases, paced, so that progress is visible for a moment without making the suite slow.
const PAYLOAD_SIZE = 8 << 20;
const DOWNLOAD_RATE = 6_000_000;
const VIEWPORT = { width: 920, height: 640 };

const ALICE = { email: 'alice.pilot@example.com', password: 'correct horse 1' };
const BOB = { email: 'bob.pilot@example.com', password: 'battery staple 2' };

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
const submit = () => page.locator('form.signin button[type=submit]');
const mainAction = () => page.locator('.actions .btn.big');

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
  if (host) await host.stop();
  if (stack) await stack.stop();
  if (work && !process.env.BRISVANE_E2E_KEEP) await rm(work, { recursive: true, force: true });
});

test('a new pilot signs up with e-mail confirmation, confirms through the mailed link and signs in remembered', async () => {
  await stack.admin('confirm-email', 'on');
  await openPage();
  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('input[type=email]').evaluate((el) => el === document.activeElement), true,
    'the e-mail field is not focused');
  await shot('signin-form');

  await page.locator('.links button', { hasText: 'Create account' }).click();
  await page.locator('input[type=email]').fill(ALICE.email);
  await page.locator('input[type=password]').fill(ALICE.password);
  assert.equal(await page.locator('.remember input').isChecked(), true);
  await page.locator('.remember-hint', { hasText: 'Stays signed in — anyone on this Mac can launch it.' }).waitFor();
  assert.equal(await submit().textContent(), 'Create account');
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

test('installing shows the download progress up to 100% and ends on Play', async () => {
  const manifest = JSON.parse((await stack.get(`${stack.url}/launcher/manifest?platform=linux`)).body);
  await mainAction().filter({ hasText: `Install · ${Math.round(manifest.sizeBytes / 1048576)} MB` }).waitFor();
  await captureEvents('install-progress');
  await clearLabels();
  await mainAction().click();

  // Mid-download: the bar's width follows the percent of the label.
  const label = page.locator('.progress-label', { hasText: /^Downloading ([2-8]\d)% · \d+ MB \/ \d+ MB$/ });
  await label.waitFor();
  await shot('home-installing');
  assert.equal(await mainAction().textContent(), 'Working…');
  assert.equal(await mainAction().isDisabled(), true);

  await mainAction().filter({ hasText: '▶ Play' }).waitFor({ timeout: 30000 });
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.0 · installed 1.0.0' }).waitFor();
  assert.equal(await page.locator('.progress').count(), 0, 'the progress block stays after the install');

  const events = await page.evaluate(() => window.__events['install-progress']);
  const shellDone = events.find((e) => e.phase === 'download' && e.total === manifest.sizeBytes && e.downloaded === e.total);
  assert.ok(shellDone, 'the game archive download never reached 100%');
  for (const file of manifest.content) {
    assert.ok(events.some((e) => e.phase === 'content' && e.total === file.sizeBytes && e.downloaded === file.sizeBytes),
      `the download of ${file.name} never reached 100%`);
  }
  assert.equal(events.at(-1).phase, 'done');
  const firstInstall = events.findIndex((e) => e.phase === 'install');
  assert.ok(firstInstall > events.indexOf(shellDone), 'unpacking began before the archive was complete');

  const seen = await labels();
  const downloading = seen.filter((l) => l.text && l.text.startsWith('Downloading '));
  assert.ok(downloading.length >= 3, `too few progress steps shown: ${JSON.stringify(seen)}`);
  for (const l of downloading) {
    const percent = /^Downloading (\d+)% · /.exec(l.text);
    if (percent) assert.equal(l.width, `${percent[1]}%`, `bar and label disagree: ${JSON.stringify(l)}`);
    else assert.equal(l.indeterminate, true);
  }
  assert.ok(seen.some((l) => l.text === null), 'the progress block never went away');
});

test('Play starts the installed game with its content folder and version', async () => {
  await shot('home-play');
  await mainAction().filter({ hasText: '▶ Play' }).click();
  const lines = await eventually('the game to record its start', async () =>
    existsSync(gameRecord()) && (await readFile(gameRecord(), 'utf8')).trim().split('\n'));
  assert.equal(lines.length, 1);
  assert.deepEqual(JSON.parse(lines[0]).args, [`-SWContent=${contentDir()}`, '-SWVersion=1.0.0']);
  for (const name of ['Base.pak', 'Aircraft.pak', 'Update_1_P.pak', 'Docs/Readme.txt'])
    assert.ok(existsSync(join(contentDir(), name)), `${name} is not in the content folder`);
  assert.equal(await page.locator('.error').count(), 0);
});

test('a content-only update downloads only the changed files', async () => {
  const before = {};
  for (const name of ['Base.pak', 'Docs/Readme.txt', 'Aircraft.pak']) before[name] = await stat(join(contentDir(), name));
  const requestsBefore = stack.requests().length;
  await stack.admin('release', '2');
  const release = JSON.parse((await stack.get(`${stack.url}/launcher/manifest?platform=linux`)).body);

  // The page learns of the new release when it fetches the manifest again: at its next start.
  await openPage();
  await page.locator('.topbar-version', { hasText: 'Latest 1.0.1 · installed 1.0.0' }).waitFor();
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

test('a second pilot signs up without confirmation from the account menu, and the menu switches between them', async () => {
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
  await prompt.fill(BOB.password);
  await prompt.press('Enter');
  await acctEmail().filter({ hasText: BOB.email }).waitFor();
  assert.equal(await page.locator('.error').count(), 0);
  if (usingKeyring()) assert.equal(await keyringHas(BOB.email), false, 'an account without "remember" is in the keyring');
});

test('signing out shows the roster, where the remembered pilot is entered with one click', async () => {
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

test('forgetting pilots from the account menu and the roster removes their stored sign-in and ends on the empty sign-in form', async () => {
  // To the second pilot, so the remembered first one is saved but not active.
  await openMenu();
  await menuRow(BOB.email).locator('.acct-menu-pick').click();
  const prompt = menuRow(BOB.email).locator('input[type=password]');
  await prompt.fill(BOB.password);
  await prompt.press('Enter');
  await acctEmail().filter({ hasText: BOB.email }).waitFor();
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

test('a tampered launcher update is refused: the splash closes and the sign-in form says why', async () => {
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

test('the launcher update shows its percent, then "Restarting…", and the launcher restarts into the new bundle', async () => {
  const stage = join(work, 'update-stage');
  await stack.admin('publish-update', '--bundle', stage, '--version', newVersion);
  const restarting = host;
  await openPage();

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
  assert.ok(seen.every((l) => l.indeterminate === true), 'the splash bar is not the sweeping one');

  // The new bundle is in place and its executable was started with the dev host's own arguments.
  assert.equal((await readFile(join(bundleDir(), 'VERSION'), 'utf8')).trim(), newVersion);
  const args = await eventually('the new launcher to start', async () =>
    existsSync(restartRecord()) && (await readFile(restartRecord(), 'utf8')));
  assert.deepEqual(args.trimEnd().split('\n'), restarting.args);

  // The harness brings the dev host back (the stand-in launcher does not serve); with the update withdrawn the
  // page starts normally.
  await restarting.stop();
  await stack.admin('unpublish-update');
  await startDevhost();
  await openPage();
  await page.locator('form.signin').waitFor();
  assert.equal(await page.locator('.info').count(), 0);
});

test('the page asked for nothing outside the dev host, raised no script error, and no password reached a log', () => {
  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(pageErrors, []);
  const output = [stack.process, ...hosts.map((h) => h.process)].flatMap((p) => [...p.stdout, ...p.stderr]);
  assert.ok(output.some((line) => line.includes('POST /auth/v1/token?grant_type=password 200')),
    'the request log has no password sign-in');
  for (const { password } of [ALICE, BOB])
    assert.deepEqual(output.filter((line) => line.includes(password)), []);
});
