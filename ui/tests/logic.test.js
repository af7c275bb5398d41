// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import {
  bareHost, chooseScreen, formatSize, homeView, installLabel, installRunLine, overallLine, percentOf, plainFailure, progressView,
  updateDownloadTracker, updateFailureMessage,
} from '../src/logic.js';

const acct = (email) => ({ email, remember: true, active: false, ready: true });

describe('screen choice', () => {
  const signedIn = { email: 'a@x.io', accounts: [acct('a@x.io')] };
  const signedOutWithAccounts = { email: null, accounts: [acct('a@x.io')] };
  const signedOutEmpty = { email: null, accounts: [] };
  const emptyEmail = { email: '', accounts: [acct('a@x.io')] };
  it.each([
    ['splash over everything', { updateStatus: 'Restarting…', authState: signedIn, addingAccount: false }, 'splash'],
    ['empty status text still shows the splash', { updateStatus: '', authState: null, addingAccount: false }, 'splash'],
    ['no answer yet: empty form', { updateStatus: null, authState: null, addingAccount: false }, 'signin'],
    ['signed out with accounts: roster', { updateStatus: null, authState: signedOutWithAccounts, addingAccount: false }, 'roster'],
    ['signed out, nobody saved: form', { updateStatus: null, authState: signedOutEmpty, addingAccount: false }, 'signin'],
    ['empty e-mail is not signed in', { updateStatus: null, authState: emptyEmail, addingAccount: false }, 'roster'],
    ['adding while signed out: form', { updateStatus: null, authState: signedOutWithAccounts, addingAccount: true }, 'signin'],
    ['adding while signed in: form', { updateStatus: null, authState: signedIn, addingAccount: true }, 'signin'],
    ['signed in: home', { updateStatus: null, authState: signedIn, addingAccount: false }, 'home'],
  ])('%s', (_name, state, expected) => {
    expect(chooseScreen(state)).toBe(expected);
  });
});

describe('formatSize', () => {
  it.each([
    [0, '0 MB'],
    [-5, '0 MB'],
    [Number.NaN, '0 MB'],
    [524287, '0 MB'],
    [524288, '1 MB'],
    [5242880, '5 MB'],
    [851443712, '812 MB'],
    [1073741823, '1024 MB'],
    [1073741824, '1.0 GB'],
    [1610612736, '1.5 GB'],
    [1342177280, '1.3 GB'], // exactly 1.25 GiB: halves go up
    [2576980378, '2.4 GB'],
  ])('%d bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('install progress block', () => {
  it.each([
    [{ phase: 'download', downloaded: 851443712, total: 2040109466 }, 42, 'Downloading 42% · 812 MB / 1.9 GB'],
    [{ phase: 'download', downloaded: 0, total: 0 }, null, 'Downloading…'],
    [{ phase: 'content', downloaded: 10, total: 0 }, null, 'Downloading…'],
    [{ phase: 'install', downloaded: 0, total: 0 }, null, 'Installing…'],
    [{ phase: 'install', downloaded: 5, total: 10 }, 50, 'Installing…'],
    [{ phase: 'content', downloaded: 300, total: 200 }, 100, 'Downloading 100% · 0 MB / 0 MB'],
    [{ phase: 'download', downloaded: 1, total: 200 }, 1, 'Downloading 1% · 0 MB / 0 MB'], // 0.5 rounds up
  ])('%o', (progress, percent, label) => {
    expect(progressView(progress)).toEqual({ percent, label });
  });

  it('has no percent without a positive total', () => {
    expect(percentOf(5, 0)).toBeNull();
    expect(percentOf(5, -1)).toBeNull();
    expect(percentOf(1, 3)).toBe(33);
  });
});

describe('overall line of a run', () => {
  const MB = 1048576;
  it.each([
    ['second file of four', { phase: 'content', downloaded: 1, total: 9, file_index: 2, file_count: 4, run_done: 22 * MB, run_total: 32 * MB },
      'File 2 of 4 · 22 MB of 32 MB'],
    ['unpacking after the archive', { phase: 'install', downloaded: 0, total: 0, file_index: 1, file_count: 1, run_done: 10 * MB, run_total: 10 * MB },
      'File 1 of 1 · 10 MB of 10 MB'],
    ['gigabytes', { phase: 'download', downloaded: 0, total: 0, file_index: 1, file_count: 3, run_done: 0, run_total: 2576980378 },
      'File 1 of 3 · 0 MB of 2.4 GB'],
    ['nothing fetched yet', { phase: 'download', downloaded: 0, total: 0, file_index: 0, file_count: 3, run_done: 0, run_total: 5 }, null],
    ['an empty run', { phase: 'done', downloaded: 0, total: 0, file_index: 0, file_count: 0, run_done: 0, run_total: 0 }, null],
    ['a native side without the run fields', { phase: 'download', downloaded: 5, total: 10 }, null],
    ['fields of the wrong type', { phase: 'download', downloaded: 5, total: 10, file_index: '2', file_count: 4, run_done: 1, run_total: 2 }, null],
  ])('%s', (_name, progress, line) => {
    expect(overallLine(progress)).toBe(line);
  });
});

describe('what a first install fetches in all', () => {
  const MB = 1048576;
  const content = (...sizes) => sizes.map((sizeBytes, i) => ({ name: `f${i}`, sizeBytes }));
  it.each([
    ['the game and its content', { sizeBytes: 10 * MB, content: content(16 * MB, 6 * MB) }, 'Up to 32 MB to download'],
    ['no content: the label says it all', { sizeBytes: 10 * MB, content: [] }, null],
    ['content absent', { sizeBytes: 10 * MB }, null],
    ['a size that is not a number counts as nothing', { sizeBytes: 10 * MB, content: [{ sizeBytes: 'x' }, { sizeBytes: 2 * MB }] }, 'Up to 12 MB to download'],
    ['no manifest', null, null],
  ])('%s', (_name, manifest, line) => {
    expect(installRunLine(manifest)).toBe(line);
  });
});

describe('plain words for a failure', () => {
  const offline = "Can't reach the Brisvane servers. Check your connection.";
  it.each([
    ['error sending request for url (https://auth.brisvane.example/token?grant_type=password)', offline],
    ['request or response body error for url (https://cdn.brisvane.example/game.zip)', offline],
    ['error following redirect for url (https://api.brisvane.example/manifest)', offline],
    ['error sending request', offline],
    ['Invalid login credentials', null],
    ['error decoding response body for url (https://api.brisvane.example/manifest)', null],
    ['password_required', null],
    ['', null],
  ])('%s', (text, sentence) => {
    expect(plainFailure(text)).toBe(sentence);
  });
});

describe('plain words for what can stop an install, an update or a repair', () => {
  const url = 'https://cdn.brisvane.example/Game-1.3.0.zip';
  const offline = "Can't reach the Brisvane servers. Check your connection.";
  const lost = 'The connection broke off during the download. Check your connection; trying again goes on where it stopped.';
  const busy = 'The Brisvane servers are busy right now. Try again in a few minutes.';
  const refused = 'The Brisvane servers refused the download. Try again later.';
  const wrongFile = 'The server sent something other than the file the launcher asked for, so it was not used.';
  const diskFull = 'The disk is full. Free some room on it, then try again.';
  const damaged = 'A downloaded file arrived damaged and was thrown away. Trying again downloads it anew.';
  it.each([
    ['the request never got through', `download failed: error sending request for url (${url})`, offline],
    ['a redirect that leads nowhere', `download failed: error following redirect for url (${url})`, offline],
    ['the line broke mid-file', 'download interrupted: request or response body error', lost],
    ['the line broke with the URL named', `download interrupted: request or response body error for url (${url})`, lost],
    ['service unavailable', `download failed: HTTP status 503 for url (${url})`, busy],
    ['internal server error', `download failed: HTTP status 500 for url (${url})`, busy],
    ['too many requests', `download failed: HTTP status 429 for url (${url})`, busy],
    ['request timeout', `download failed: HTTP status 408 for url (${url})`, busy],
    ['not found', `download failed: HTTP status 404 for url (${url})`, refused],
    ['forbidden', `download failed: HTTP status 403 for url (${url})`, refused],
    ['a range the server cannot serve', `download failed: HTTP status 416 for url (${url})`, refused],
    ['a body longer than the file', `download failed: the server sent more than the expected 4194304 bytes for url (${url})`, wrongFile],
    ['another part than asked for', `download failed: the server sent another part of the file for url (${url})`, wrongFile],
    ['a part passed off as the whole', `download failed: the server sent part of the file as the whole for url (${url})`, wrongFile],
    ['a repair range that runs long', 'download interrupted: the server sent more than the range', wrongFile],
    ['a reply that cannot be read', `download failed: error decoding response body for url (${url})`, wrongFile],
    ['the disk filled up while writing', 'No space left on device (os error 28)', diskFull],
    ['the disk filled up while unpacking', 'Write failed: No space left on device (os error 28)', diskFull],
    ['the quota ran out', 'Disk quota exceeded (os error 122)', diskFull],
    ['the digest did not match', 'A downloaded file failed the integrity check. Try again.', damaged],
  ])('%s', (_name, text, sentence) => {
    expect(plainFailure(text)).toBe(sentence);
  });
});

describe('home screen values', () => {
  const state = (installed, version) => ({ email: 'a@x.io', accounts: [], game_installed: installed, installed_version: version });
  const manifest = (version) => ({ version, sizeBytes: 2576980378 });
  it.each([
    ['not installed', state(false, null), manifest('1.3.0'), 'install', 'Latest 1.3.0'],
    ['not installed, version left behind', state(false, '1.2.0'), manifest('1.3.0'), 'install', 'Latest 1.3.0 · installed 1.2.0'],
    ['current', state(true, '1.2.0'), manifest('1.2.0'), 'play', 'Latest 1.2.0 · installed 1.2.0'],
    ['older latest still differs', state(true, '1.2.0'), manifest('1.1.9'), 'update', 'Latest 1.1.9 · installed 1.2.0'],
    ['installed, version unknown, latest known', state(true, null), manifest('1.2.0'), 'update', 'Latest 1.2.0 · installed'],
    ['installed, empty version', state(true, ''), manifest('1.2.0'), 'update', 'Latest 1.2.0 · installed'],
    ['installed, both unknown', state(true, null), null, 'play', 'Checking… · installed'],
    ['manifest not yet known', state(true, '1.2.0'), null, 'play', 'Checking… · installed 1.2.0'],
    ['game fields absent', { email: 'a@x.io', accounts: [] }, null, 'install', 'Checking…'],
  ])('%s', (_name, authState, m, action, text) => {
    const view = homeView(authState, m);
    const actions = { install: view.needsInstall, update: view.needsUpdate, play: view.canPlay };
    expect(Object.entries(actions).filter(([, on]) => on).map(([name]) => name)).toEqual([action]);
    expect(view.versionText).toBe(text);
  });

  it.each([
    [{ busy: true, needsUpdate: true, manifest: manifest('1') }, 'Working…'],
    [{ busy: false, needsUpdate: true, manifest: manifest('1') }, 'Update'],
    [{ busy: false, needsUpdate: false, manifest: manifest('1') }, 'Install · 2.4 GB'],
    [{ busy: false, needsUpdate: false, manifest: null }, 'Install'],
  ])('install button label %o', (args, label) => {
    expect(installLabel(args)).toBe(label);
  });
});

describe('self-update texts', () => {
  const run = (version, events) => {
    const track = updateDownloadTracker(version);
    return events.map((ev) => track(ev)).filter((text) => text !== undefined);
  };

  it('counts percent against Content-Length, capped at 100', () => {
    expect(run('1.2.0', [
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 250 } },
      { event: 'Progress', data: { chunkLength: 254 } },
      { event: 'Progress', data: { chunkLength: 900 } },
      { event: 'Finished' },
    ])).toEqual([
      'Updating launcher to 1.2.0… 25%',
      'Updating launcher to 1.2.0… 50%',
      'Updating launcher to 1.2.0… 100%',
      'Restarting…',
    ]);
  });

  it('shows 0% throughout when the length is unknown, then Restarting…', () => {
    expect(run('2.0.0', [
      { event: 'Started', data: { contentLength: null } },
      { event: 'Progress', data: { chunkLength: 4096 } },
      { event: 'Progress', data: { chunkLength: 4096 } },
      { event: 'Finished' },
    ])).toEqual(['Updating launcher to 2.0.0… 0%', 'Updating launcher to 2.0.0… 0%', 'Restarting…']);
  });

  it('names the reason only for errors raised in the page, and the bare website host', () => {
    expect(updateFailureMessage('1.2.0', 'signature mismatch', 'https://www.brisvane.example/get?x=1')).toBe(
      "Launcher update to 1.2.0 couldn't be applied (unknown error). Continuing with the current version — " +
      'reinstall from www.brisvane.example to update.',
    );
    expect(updateFailureMessage('1.2.0', new TypeError('boom'), 'https://brisvane.example:8443')).toBe(
      "Launcher update to 1.2.0 couldn't be applied (boom). Continuing with the current version — " +
      'reinstall from brisvane.example to update.',
    );
  });

  it.each([
    ['https://www.brisvane.example', 'www.brisvane.example'],
    ['http://127.0.0.1:9000/site/', '127.0.0.1'],
    ['www.brisvane.example/path', 'www.brisvane.example'],
    ['', ''],
  ])('bare host of %s', (url, host) => {
    expect(bareHost(url)).toBe(host);
  });
});
