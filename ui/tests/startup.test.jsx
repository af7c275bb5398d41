// SPDX-License-Identifier: MIT
import { screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import {
  ACCOUNT_A, ACCOUNT_B, deferred, installDoor, signedInState, signedOutState,
} from './fakeDoor.js';
import { button, byText, flush, queryButton, renderPage, started } from './page.jsx';
import { startUpdateCheck } from '../src/selfUpdate.js';

const saved = (email, ready = true) => ({ email, remember: ready, active: false, ready });
const isSignInForm = () => Boolean(screen.queryByLabelText('Email')) && !byText('Choose a pilot');

describe('start sequence', () => {
  it('shows the empty sign-in form until the first account state arrives, then the roster', async () => {
    const check = deferred();
    const answer = deferred();
    const door = installDoor({ handlers: { auth_state: () => answer.promise } });
    door.checkUpdate.mockReturnValueOnce(check.promise);
    renderPage();
    await flush();
    // The update check is still waiting: no account state has been asked for yet.
    expect(door.commandNames()).toEqual([]);
    expect(isSignInForm()).toBe(true);
    expect(screen.getByLabelText('Email').value).toBe('');

    check.resolve(null);
    await started(door);
    expect(isSignInForm()).toBe(true);

    answer.resolve(signedOutState([saved(ACCOUNT_A), saved(ACCOUNT_B, false)]));
    await flush();
    expect(byText('Choose a pilot')).not.toBeNull();
    expect(door.commandNames()).toEqual(['auth_state']);
  });

  it('fetches the manifest and shows the home screen when someone is signed in', async () => {
    const door = installDoor({ authState: signedInState(ACCOUNT_A) });
    renderPage();
    await started(door);
    await waitFor(() => expect(byText('Latest 1.3.0')).not.toBeNull());
    expect(door.commandNames()).toEqual(['auth_state', 'get_manifest']);
    expect(button('Install · 2.4 GB')).toBeTruthy();
  });

  it('stays silently on the empty form when the first account state fails', async () => {
    const door = installDoor({ handlers: { auth_state: () => Promise.reject('config unreadable') } });
    const { container } = renderPage();
    await started(door);
    expect(isSignInForm()).toBe(true);
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.info')).toBeNull();
    expect(door.commandNames()).toEqual(['auth_state']);
  });

  it('runs once under StrictMode and handles each progress event once; unmount unsubscribes', async () => {
    const door = installDoor({ authState: signedInState(ACCOUNT_A) });
    const { container, unmount } = renderPage({ strict: true });
    await started(door);
    await flush();
    expect(door.checkUpdate).toHaveBeenCalledTimes(1);
    expect(door.commandNames()).toEqual(['auth_state', 'get_manifest']);
    // StrictMode subscribed, cancelled and subscribed again: one live subscription remains.
    expect(door.subscriptions).toBe(2);
    expect(door.listenerCount('install-progress')).toBe(1);

    door.emit('install-progress', { phase: 'download', downloaded: 0, total: 0 });
    await flush();
    expect(container.querySelector('.progress .fill.indet')).not.toBeNull();
    expect(byText('Downloading…')).not.toBeNull();
    door.emit('install-progress', { phase: 'done', downloaded: 0, total: 0 });
    await flush();
    expect(container.querySelector('.progress')).toBeNull();

    unmount();
    expect(door.listenerCount('install-progress')).toBe(0);
  });
});

describe('update check started before the first draw', () => {
  const update = { version: '1.2.0', currentVersion: '1.0.1', date: null, body: null, rawJson: {} };
  it.each([
    ['no update', (check) => check.resolve(null), () => byText('Choose a pilot') !== null, ['auth_state']],
    ['a failed check', (check) => check.reject('offline'), () => byText('Choose a pilot') !== null, ['auth_state']],
    ['an update', (check) => check.resolve(update),
      () => document.querySelector('.progress-label')?.textContent === 'Updating launcher to 1.2.0…', []],
  ])('is asked once and its answer is used by the start sequence: %s', async (_, answer, shown, commands) => {
    const check = deferred();
    const door = installDoor({ authState: signedOutState([saved(ACCOUNT_A)]) });
    door.checkUpdate.mockReturnValueOnce(check.promise);
    door.downloadAndInstall.mockReturnValueOnce(new Promise(() => {}));
    startUpdateCheck();
    expect(door.checkUpdate).toHaveBeenCalledTimes(1);
    renderPage();
    await flush();
    // Nothing is asked for while the check is out, and the page waits on the same check.
    expect(door.commandNames()).toEqual([]);
    expect(isSignInForm()).toBe(true);
    answer(check);
    await waitFor(() => expect(shown()).toBe(true));
    await flush();
    expect(door.checkUpdate).toHaveBeenCalledTimes(1);
    expect(door.commandNames()).toEqual(commands);
    expect(document.querySelector('.info')).toBeNull();
  });
});

describe('self-update step', () => {
  const update = { version: '1.2.0', currentVersion: '1.0.1', date: null, body: null, rawJson: {} };
  const statusText = (container) => container.querySelector('.progress-label')?.textContent ?? null;

  async function splashWith(events, { contentLength }) {
    const download = deferred();
    const door = installDoor({ authState: signedOutState([saved(ACCOUNT_A)]) });
    door.checkUpdate.mockResolvedValueOnce(update);
    door.downloadAndInstall.mockReturnValueOnce(download.promise);
    door.relaunch.mockReturnValueOnce(new Promise(() => {}));
    const { container } = renderPage();
    await flush();
    // The bar as drawn: its width, or "sweeping" for the indeterminate segment.
    const bar = () => {
      const fill = container.querySelector('.progress .fill');
      return fill.classList.contains('indet') ? 'sweeping' : fill.style.width;
    };
    const texts = [statusText(container)];
    const bars = [bar()];
    door.emit('updater-download', { event: 'Started', data: { contentLength } });
    for (const ev of events) {
      door.emit('updater-download', ev);
      await flush();
      texts.push(statusText(container));
      bars.push(bar());
    }
    return { door, container, download, texts, bars };
  }

  it('shows the splash with the percent, then Restarting…, and restarts without asking for accounts', async () => {
    const { door, container, download, texts, bars } = await splashWith([
      { event: 'Progress', data: { chunkLength: 300 } },
      { event: 'Progress', data: { chunkLength: 450 } },
      { event: 'Finished' },
    ], { contentLength: 1000 });
    expect(texts).toEqual([
      'Updating launcher to 1.2.0…', 'Updating launcher to 1.2.0… 30%', 'Updating launcher to 1.2.0… 75%', 'Restarting…',
    ]);
    // The splash: brand block and a bar with a 24px top margin. The bar sweeps until the download's size and a
    // first part are known, then shows the percent of the text, and stays full while the launcher restarts.
    expect(bars).toEqual(['sweeping', '30%', '75%', '100%']);
    expect(container.querySelector('.screen.center .brand img.brand-logo').alt).toBe('Brisvane Simulator');
    expect(byText('Simulator Launcher')).not.toBeNull();
    expect(container.querySelector('.progress').style.marginTop).toBe('24px');
    download.resolve(null);
    await flush();
    expect(door.relaunch).toHaveBeenCalledTimes(1);
    expect(door.commandNames()).toEqual([]);
    expect(statusText(container)).toBe('Restarting…');
  });

  it('shows 0% when the download has no Content-Length, then Restarting…', async () => {
    const { texts, bars } = await splashWith([
      { event: 'Progress', data: { chunkLength: 65536 } },
      { event: 'Progress', data: { chunkLength: 65536 } },
      { event: 'Finished' },
    ], { contentLength: null });
    expect(texts).toEqual([
      'Updating launcher to 1.2.0…', 'Updating launcher to 1.2.0… 0%', 'Updating launcher to 1.2.0… 0%', 'Restarting…',
    ]);
    // Without a size the bar keeps sweeping: it never claims a percent it does not know.
    expect(bars).toEqual(['sweeping', 'sweeping', 'sweeping', 'sweeping']);
  });

  const message = (reason) => `Launcher update to 1.2.0 couldn't be applied (${reason}). Continuing with the ` +
    'current version — reinstall from www.brisvane.example to update.';

  it.each([
    ['download fails with a native text', (door) => door.downloadAndInstall.mockRejectedValueOnce('signature mismatch'), 'unknown error'],
    ['restart fails with a native text', (door) => door.relaunch.mockRejectedValueOnce('could not start'), 'unknown error'],
    ['the page raises an error', (door) => door.downloadAndInstall.mockImplementationOnce(() => { throw new Error('door broke'); }), 'door broke'],
  ])('%s: the splash closes and the sign-in form tells why', async (_name, arrange, reason) => {
    const door = installDoor({ authState: signedOutState() });
    door.checkUpdate.mockResolvedValueOnce(update);
    arrange(door);
    const { container } = renderPage();
    await started(door);
    expect(container.querySelector('.progress')).toBeNull();
    expect(container.querySelector('.info').textContent).toBe(message(reason));
    expect(door.listenerCount('updater-download')).toBe(0);
  });

  it('says nothing when the check fails and carries on', async () => {
    const door = installDoor({ authState: signedOutState() });
    door.checkUpdate.mockRejectedValueOnce('error sending request for url (https://api.example/launcher/update)');
    const { container } = renderPage();
    await started(door);
    expect(container.querySelector('.info')).toBeNull();
    expect(door.downloadAndInstall).not.toHaveBeenCalled();
  });

  it('keeps the failure message for the sign-in form when a remembered account goes straight home', async () => {
    const door = installDoor({
      authState: signedInState(ACCOUNT_A, { accounts: [] }),
      handlers: { sign_out: () => { door.authState = signedOutState(); return null; } },
    });
    door.checkUpdate.mockResolvedValueOnce(update);
    door.downloadAndInstall.mockRejectedValueOnce('disk full');
    const { container, user } = renderPage();
    await started(door);
    expect(container.querySelector('.topbar')).not.toBeNull();
    expect(container.querySelector('.info')).toBeNull();
    await user.click(button(new RegExp(ACCOUNT_A)));
    await user.click(button('Sign out'));
    await flush();
    expect(container.querySelector('.info').textContent).toBe(message('unknown error'));
    expect(queryButton('Sign in')).not.toBeNull();
  });
});
