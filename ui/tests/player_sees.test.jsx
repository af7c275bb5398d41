// SPDX-License-Identifier: MIT
// What a player sees beside the home screen's fixed texts: where the whole run stands, the patch notes, the
// game running, and the launcher's own version.
import { act, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_A, deferred, installDoor, signedInState } from './fakeDoor.js';
import { button, flush, renderPage, started } from './page.jsx';
import { GAME_POLL_MS } from '../src/hooks/useGameRunning.js';

const MB = 1048576;
const mainAction = (container) => container.querySelector('.actions button');

async function home({ authState = signedInState(ACCOUNT_A), manifest, handlers = {}, door: extra = {} } = {}) {
  const door = installDoor({ authState, handlers });
  Object.assign(door, extra);
  if (manifest !== undefined) door.manifest = manifest;
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

describe('progress of the whole run', () => {
  it('keeps the file label and adds the run under the bar', async () => {
    const run = deferred();
    const { door, container, user } = await home({ handlers: { install_update: () => run.promise } });
    await user.click(mainAction(container));
    const steps = [
      [{ phase: 'download', downloaded: 6 * MB, total: 10 * MB, file_index: 1, file_count: 4, run_done: 6 * MB, run_total: 32 * MB },
        'Downloading 60% · 6 MB / 10 MB', 'File 1 of 4 · 6 MB of 32 MB'],
      [{ phase: 'install', downloaded: 0, total: 0, file_index: 1, file_count: 4, run_done: 10 * MB, run_total: 32 * MB },
        'Installing…', 'File 1 of 4 · 10 MB of 32 MB'],
      [{ phase: 'content', downloaded: 0, total: 16 * MB, file_index: 2, file_count: 4, run_done: 10 * MB, run_total: 32 * MB },
        'Downloading 0% · 0 MB / 16 MB', 'File 2 of 4 · 10 MB of 32 MB'],
      [{ phase: 'content', downloaded: 12 * MB, total: 16 * MB, file_index: 2, file_count: 4, run_done: 22 * MB, run_total: 32 * MB },
        'Downloading 75% · 12 MB / 16 MB', 'File 2 of 4 · 22 MB of 32 MB'],
      // A native side that sends only the file's own figures: the label alone.
      [{ phase: 'content', downloaded: 1, total: 2 }, 'Downloading 50% · 0 MB / 0 MB', null],
    ];
    for (const [payload, label, overall] of steps) {
      door.emit('install-progress', payload);
      await flush();
      expect(container.querySelector('.progress-label').textContent).toBe(label);
      expect(container.querySelector('.progress-overall')?.textContent ?? null).toBe(overall);
    }
    run.resolve('1.3.0');
    await flush();
    expect(container.querySelector('.progress')).toBeNull();
  });

  it("holds the main button's width with both of its labels while the install runs", async () => {
    const run = deferred();
    const { container, user } = await home({ handlers: { install_update: () => run.promise } });
    const sizer = () => [...container.querySelectorAll('.main-sizer > span')].map((s) => s.textContent);
    expect(sizer()).toEqual(['Install · 2.4 GB', 'Working…']);
    expect(container.querySelector('.main-sizer').getAttribute('aria-hidden')).toBe('true');
    // Only the button itself is found as the main action.
    expect(container.querySelectorAll('.actions .btn')).toHaveLength(1);
    await user.click(mainAction(container));
    expect(mainAction(container).textContent).toBe('Working…');
    expect(sizer()).toEqual(['Install · 2.4 GB', 'Working…']);
    expect(screen.getAllByRole('button', { name: 'Working…' })).toHaveLength(1);
    run.resolve('1.3.0');
    await flush();
  });
});

describe('the size of a first install', () => {
  it('says what the whole install fetches under the button, and not for an update or while it runs', async () => {
    const run = deferred();
    const manifest = { version: '1.3.0', sizeBytes: 10 * MB, content: [{ name: 'a', sizeBytes: 16 * MB }, { name: 'b', sizeBytes: 6 * MB }] };
    const { container, user, unmount } = await home({ manifest, handlers: { install_update: () => run.promise } });
    const line = () => container.querySelector('.install-run')?.textContent ?? null;
    expect(mainAction(container).textContent).toBe('Install · 10 MB');
    expect(line()).toBe('Up to 32 MB to download');
    await user.click(mainAction(container));
    expect(line()).toBeNull();
    run.resolve('1.3.0');
    await flush();
    unmount();

    const update = await home({ authState: signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }), manifest });
    expect(update.container.querySelector('.install-run')).toBeNull();
  });
});

describe('patch notes', () => {
  const notes = '<b>Night flights</b>\n- New airports & fixes';
  it.each([
    ['open while an update is offered', { installed: true, version: '1.2.0' }, true],
    ['a click away otherwise', { installed: true, version: '1.3.0' }, false],
  ])('%s, shown as text', async (_name, game, open) => {
    const { container, user } = await home({
      authState: signedInState(ACCOUNT_A, game),
      manifest: { version: '1.3.0', sizeBytes: 10, patchNotes: notes },
    });
    const details = container.querySelector('details.notes');
    expect(details.open).toBe(open);
    expect(details.querySelector('summary').textContent).toBe("What's new in 1.3.0");
    expect(details.querySelector('.notes-text').textContent).toBe(notes);
    expect(details.querySelector('b')).toBeNull();
    await user.click(details.querySelector('summary'));
    expect(container.querySelector('details.notes').open).toBe(!open);
  });

  it('shows nothing when the release carries no notes', async () => {
    for (const patchNotes of [null, undefined, '  ']) {
      const { container, unmount } = await home({ manifest: { version: '1.3.0', sizeBytes: 10, patchNotes } });
      expect(container.querySelector('.notes')).toBeNull();
      unmount();
    }
  });
});

describe('the game running', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('says the game runs beside Play, says so again on a second Play, and stops once it has ended', async () => {
    let running = true;
    const { door, container, user } = await home({
      authState: signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' }),
      handlers: { launch_game: () => null, game_running: () => running },
    });
    const line = () => container.querySelector('.game-running')?.textContent ?? null;
    expect(line()).toBeNull();
    await user.click(button('▶ Play'));
    await flush();
    expect(line()).toBe('Brisvane Simulator is running.');
    expect(mainAction(container).textContent).toBe('▶ Play');

    await user.click(button('▶ Play'));
    await flush();
    expect(door.callsOf('launch_game')).toHaveLength(2);
    expect(line()).toBe('Brisvane Simulator is already running.');

    await act(async () => {
      vi.advanceTimersByTime(GAME_POLL_MS);
    });
    await flush();
    expect(line()).toBe('Brisvane Simulator is already running.');
    running = false;
    await act(async () => {
      vi.advanceTimersByTime(GAME_POLL_MS);
    });
    await flush();
    expect(line()).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(GAME_POLL_MS * 3);
    });
    expect(door.callsOf('game_running')).toHaveLength(2);

    await user.click(button('▶ Play'));
    await flush();
    expect(line()).toBe('Brisvane Simulator is running.');
  });

  it('claims nothing after a failed start', async () => {
    const { container, user } = await home({
      authState: signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' }),
      handlers: { launch_game: () => Promise.reject('Game is not installed.') },
    });
    await user.click(button('▶ Play'));
    await flush();
    expect(container.querySelector('.error').textContent).toBe('Game is not installed.');
    expect(container.querySelector('.game-running')).toBeNull();
  });
});

describe("the launcher's own version", () => {
  it('is named in the account menu; after an update the first run says so once', async () => {
    const { container, user } = await home({ door: { launcher: { version: '1.0.2', updatedFrom: '1.0.1' } } });
    expect(container.querySelector('.launcher-updated').textContent).toBe('Launcher updated to 1.0.2');
    await user.click(container.querySelector('.acct-btn'));
    expect(container.querySelector('.acct-menu-about').textContent).toBe('Brisvane Launcher 1.0.2');
  });

  it('says nothing about an update on an ordinary start, or without a version from the host', async () => {
    for (const extra of [{ launcher: { version: '1.0.1', updatedFrom: null } }, {}]) {
      const { container, user, unmount } = await home({ door: extra });
      expect(container.querySelector('.launcher-updated')).toBeNull();
      await user.click(container.querySelector('.acct-btn'));
      expect(container.querySelector('.acct-menu-about')?.textContent ?? null)
        .toBe(extra.launcher ? `Brisvane Launcher ${extra.launcher.version}` : null);
      unmount();
    }
  });

  it('says it on the sign-in screens too', async () => {
    const door = installDoor();
    Object.assign(door, { launcher: { version: '1.0.2', updatedFrom: '1.0.1' } });
    const { container } = renderPage();
    await started(door);
    expect(container.querySelector('.launcher-updated').textContent).toBe('Launcher updated to 1.0.2');
  });
});
