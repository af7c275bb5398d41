// SPDX-License-Identifier: MIT
// Takes screenshots of the built page (ui/dist) in Debian's Chromium at the window's size, with a scripted door
// standing in for the native side, so the look can be checked by eye. Writes PNGs to build/screenshots/ui/ (or
// the directory given as the first argument) and fails if the page asks for anything outside its own origin.
import { createServer } from 'node:http';
import { mkdir, readFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const distDir = path.join(uiDir, 'dist');
const outDir = path.resolve(process.argv[2] ?? path.join(uiDir, '..', 'build', 'screenshots', 'ui'));

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

function serveDist() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.resolve(distDir, rel);
    if (!file.startsWith(distDir + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The door injected before the page loads. Each answer is {ok: value}, {error: text} or {pending: true};
// window.__emit(event, payload) pushes a native event.
function installDoor(scenario) {
  const listeners = {};
  const answer = (reply) => {
    if (!reply || reply.pending) return new Promise(() => {});
    if ('error' in reply) return Promise.reject(reply.error);
    return Promise.resolve(reply.ok);
  };
  window.__emit = (event, payload) => (listeners[event] ?? []).slice().forEach((h) => h(payload));
  window.__calls = [];
  window.__BRISVANE__ = {
    websiteBaseUrl: 'https://www.brisvane.example',
    invoke: (name, args) => {
      window.__calls.push({ name, args });
      return answer(scenario.commands[name] ?? { error: `unknown command ${name}` });
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return () => { listeners[event] = listeners[event].filter((h) => h !== handler); };
    },
    checkUpdate: () => answer(scenario.checkUpdate ?? { ok: null }),
    downloadAndInstall: () => answer(scenario.downloadAndInstall ?? { pending: true }),
    relaunch: () => new Promise(() => {}),
    exit: () => Promise.resolve(null),
    openUrl: () => Promise.resolve(null),
  };
}

const A = 'ana.kowalski@example.com';
const B = 'ben@example.com';
const C = 'cam.ortega@example.com';
const roster = (active) => [
  { email: A, remember: true, active: active === A, ready: true },
  { email: B, remember: false, active: active === B, ready: false },
  { email: C, remember: true, active: active === C, ready: true },
];
const signedOut = (accounts) => ({ email: null, accounts, installed_version: null, game_installed: false });
const signedIn = (email, installed, version) => ({ email, accounts: roster(email), installed_version: version, game_installed: installed });
const crowd = Array.from({ length: 8 }, (_, i) => ({
  email: `pilot${i + 1}@example.com`, remember: i % 2 === 0, active: false, ready: i % 2 === 0,
}));
const manifest = { ok: { version: '1.3.0', sizeBytes: 2576980378 } };
const storage = (gameGb, freeGb) => ({
  ok: { folder: '/home/ana/.local/share/com.brisvane.launcher', game_bytes: gameGb * 1073741824, free_bytes: freeGb * 1073741824 },
});
const update = { ok: { version: '1.2.0', currentVersion: '1.0.1', date: null, body: null, rawJson: {} } };

const scenarios = [
  { name: 'signin-form', commands: { auth_state: { ok: signedOut([]) } } },
  {
    name: 'signin-info-after-failed-update',
    checkUpdate: update,
    downloadAndInstall: { error: 'signature mismatch' },
    commands: { auth_state: { ok: signedOut([]) } },
    steps: async (page) => {
      await page.fill('input[type=email]', 'pilot@example.com');
      await page.fill('input[type=password]', 'hunter22');
    },
  },
  {
    name: 'signup-mode-error-unticked',
    commands: { auth_state: { ok: signedOut([{ email: A, remember: true, active: false, ready: true }]) },
      sign_up: { error: 'Password should be at least 6 characters.' } },
    steps: async (page) => {
      await page.click('text=＋ Add another account');
      await page.click('.links >> text=Create account');
      await page.fill('input[type=email]', 'new.pilot@example.com');
      await page.fill('input[type=password]', 'abc');
      await page.click('.remember input');
      await page.click('button[type=submit]');
    },
  },
  {
    // The browser's own form validation: a text that is not an e-mail address is refused before any command is
    // called; an empty e-mail goes through and the native side answers.
    name: 'signin-email-validation',
    commands: { auth_state: { ok: signedOut([]) }, sign_in: { error: 'missing email or phone' } },
    steps: async (page) => {
      await page.fill('input[type=email]', 'not-an-address');
      await page.click('button[type=submit]');
    },
    check: async (page) => {
      const problems = [];
      const signIns = async () => (await page.evaluate(() => window.__calls)).filter((c) => c.name === 'sign_in');
      if ((await signIns()).length !== 0) problems.push('a malformed e-mail reached sign_in');
      await page.fill('input[type=email]', '');
      await page.click('button[type=submit]');
      await page.waitForSelector('.error');
      const calls = await signIns();
      if (calls.length !== 1 || calls[0].args.email !== '') problems.push(`an empty e-mail was not sent: ${JSON.stringify(calls)}`);
      return problems;
    },
  },
  { name: 'reset-mode', commands: { auth_state: { ok: signedOut([]) } },
    steps: async (page) => { await page.click('text=Forgot password?'); } },
  { name: 'roster', commands: { auth_state: { ok: signedOut(roster(null)) } },
    steps: async (page) => { await page.hover('.roster-row:nth-child(2) .roster-pick'); } },
  {
    name: 'roster-inline-password',
    commands: { auth_state: { ok: signedOut(roster(null)) }, switch_account: { error: 'password_required' } },
    steps: async (page) => {
      await page.click(`text=${B}`);
      await page.keyboard.type('secret');
    },
  },
  {
    name: 'roster-busy-error',
    commands: { auth_state: { ok: signedOut(roster(null)) }, switch_account: { pending: true } },
    steps: async (page) => { await page.click(`text=${A}`); },
  },
  { name: 'home-install', commands: { auth_state: { ok: signedIn(A, false, null) }, get_manifest: manifest } },
  {
    name: 'home-download-progress',
    commands: { auth_state: { ok: signedIn(A, true, '1.2.0') }, get_manifest: manifest, install_update: { pending: true } },
    steps: async (page) => {
      await page.click('.actions .btn.big');
      await page.evaluate(() => window.__emit('install-progress', { phase: 'download', downloaded: 851443712, total: 2040109466 }));
    },
  },
  {
    name: 'home-installing-indeterminate',
    commands: { auth_state: { ok: signedIn(A, false, null) }, get_manifest: manifest, install_update: { pending: true } },
    steps: async (page) => {
      await page.click('.actions button');
      await page.evaluate(() => window.__emit('install-progress', { phase: 'install', downloaded: 0, total: 0 }));
    },
  },
  { name: 'home-play-menu',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest },
    steps: async (page) => {
      await page.click('.acct-btn');
      await page.hover('.acct-menu-row:nth-child(4) .acct-menu-pick');
    } },
  {
    name: 'home-menu-password-prompt',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest, switch_account: { error: 'password_required' } },
    steps: async (page) => {
      await page.click('.acct-btn');
      await page.click(`.acct-menu >> text=${B}`);
    },
  },
  {
    name: 'home-manifest-error',
    commands: { auth_state: { ok: signedIn(A, true, null) },
      get_manifest: { error: 'error sending request for url (https://api.brisvane.example/manifest/latest)' } },
  },
  {
    // The smallest window with more pilots than fit: the screen scrolls, nothing is cut off at the top.
    name: 'roster-crowded-smallest-window',
    viewport: { width: 820, height: 560 },
    commands: { auth_state: { ok: signedOut(crowd) } },
  },
  {
    name: 'home-menu-password-refused',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest,
      switch_account: { error: 'Invalid login credentials' } },
    steps: async (page) => {
      await page.evaluate(() => { window.__BRISVANE__.invoke = ((inner) => (name, args) => (
        name === 'switch_account' && args.password === null ? Promise.reject('password_required') : inner(name, args)))(window.__BRISVANE__.invoke); });
      await page.click('.acct-btn');
      await page.click(`.acct-menu >> text=${B}`);
      await page.keyboard.type('wrong');
      await page.keyboard.press('Enter');
    },
  },
  // Caring for the installed game: the game menu, a check's progress and findings, the uninstall confirmation and
  // the warning before an install the disk cannot hold.
  { name: 'home-game-menu',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest, game_storage: storage(4.2, 120.5) },
    steps: async (page) => {
      await page.click('.game-btn');
      await page.keyboard.press('ArrowDown');
    } },
  { name: 'home-verify-progress',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest, game_storage: storage(4.2, 120.5),
      verify_game: { pending: true } },
    steps: async (page) => {
      await page.click('.game-btn');
      await page.click('text=Verify and repair');
      await page.evaluate(() => window.__emit('install-progress', { phase: 'verify', downloaded: 3, total: 4 }));
    } },
  { name: 'home-verify-broken',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest, game_storage: storage(4.2, 120.5),
      verify_game: { ok: { broken: ['game/bin/brisvane-sim', 'content/Terrain_Europe.pak', 'content/Aircraft.pak', 'content/Docs/Readme.txt'] } } },
    steps: async (page) => {
      await page.click('.game-btn');
      await page.click('text=Verify and repair');
    } },
  { name: 'home-uninstall-confirm',
    commands: { auth_state: { ok: signedIn(A, true, '1.3.0') }, get_manifest: manifest, game_storage: storage(4.2, 120.5) },
    steps: async (page) => {
      await page.click('.game-btn');
      await page.click('text=Uninstall…');
    } },
  { name: 'home-disk-warning',
    commands: { auth_state: { ok: signedIn(A, false, null) }, get_manifest: manifest, game_storage: storage(0, 1.1) },
    steps: async (page) => { await page.click('.actions .btn.big'); } },
  // The built page opened in an ordinary browser: no door to a native side.
  { name: 'outside-launcher', noDoor: true },
  {
    name: 'update-splash',
    checkUpdate: update,
    commands: {},
    steps: async (page) => {
      await page.evaluate(() => {
        window.__emit('updater-download', { event: 'Started', data: { contentLength: 1000 } });
        window.__emit('updater-download', { event: 'Progress', data: { chunkLength: 420 } });
      });
    },
  },
];

const server = await serveDist();
const origin = `http://127.0.0.1:${server.address().port}`;
const profile = await mkdtemp(path.join(tmpdir(), 'brisvane-shots-'));
await mkdir(outDir, { recursive: true });
// A new, empty profile for this run only.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 920, height: 640 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const foreign = [];
let failed = 0;
try {
  for (const scenario of scenarios) {
    const page = await browser.newPage();
    page.on('request', (req) => { if (!req.url().startsWith(origin)) foreign.push(`${scenario.name}: ${req.url()}`); });
    page.on('pageerror', (err) => { failed += 1; console.log(`FAIL ${scenario.name}: page error ${err.message}`); });
    if (scenario.viewport) await page.setViewportSize(scenario.viewport);
    if (!scenario.noDoor) await page.addInitScript(installDoor, scenario);
    await page.goto(`${origin}/`);
    await page.waitForSelector('.screen');
    await page.waitForTimeout(150);
    if (scenario.steps) await scenario.steps(page);
    // Let transitions settle; the sweeping bar keeps moving, so its position in the picture is arbitrary.
    await page.waitForTimeout(400);
    if (scenario.check) {
      for (const problem of await scenario.check(page)) {
        failed += 1;
        console.log(`FAIL ${scenario.name}: ${problem}`);
      }
    }
    const file = path.join(outDir, `${scenario.name}.png`);
    await page.screenshot({ path: file });
    console.log(`wrote ${file}`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  await rm(profile, { recursive: true, force: true });
}
for (const url of foreign) console.log(`FAIL request outside the page: ${url}`);
failed += foreign.length;
console.log(`${scenarios.length} screenshots, ${failed} problems`);
process.exit(failed === 0 ? 0 : 1);
