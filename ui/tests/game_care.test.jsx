// SPDX-License-Identifier: MIT
// Caring for the installed game from the home screen: the game menu beside the main action, checking and
// repairing the files, moving the game to another folder, opening its folders, uninstalling it after a
// confirmation, the disk-use line, and the warning before an install the disk cannot hold.
import { act, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { GAME_POLL_MS } from '../src/hooks/useGameRunning.js';
import { ACCOUNT_A, GAME_FOLDER, GIB, deferred, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, flush, queryButton, renderPage, started } from './page.jsx';

const MIB = 1048576;
const INSTALLED = signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' });
const NOT_INSTALLED = signedInState(ACCOUNT_A);
const ALL_ITEMS = ['Verify and repair', 'Move game folder…', 'Open game folder', 'Open log folder', 'Uninstall…'];

async function home({ authState = INSTALLED, handlers = {}, setUp = () => {} } = {}) {
  const door = installDoor({ authState, handlers });
  setUp(door);
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

const menuButton = () => button('Game menu');
const menu = () => {
  const id = menuButton().getAttribute('aria-controls');
  return id ? document.getElementById(id) : null;
};
const items = () => within(menu()).getAllByRole('button').map((b) => b.textContent);
const focusedText = () => document.activeElement?.textContent;
const mainAction = (container) => container.querySelector('.actions .btn.big');
const storageText = (container) => container.querySelector('.storage-line')?.textContent ?? null;
const progressLabel = (container) => container.querySelector('.progress-label')?.textContent ?? null;
const errorText = (container) => container.querySelector('.error')?.textContent ?? null;
const statusTexts = () => screen.queryAllByRole('status').map((s) => s.textContent);
const choose = async (user, name) => {
  await user.click(menuButton());
  await user.click(within(menu()).getByRole('button', { name }));
  await flush();
};

describe('the game menu', () => {
  it('is driven by the keyboard: opened on its first item, arrows move round it, Escape closes it', async () => {
    const { user } = await home();
    expect(menuButton().getAttribute('aria-expanded')).toBe('false');
    expect(menu()).toBeNull();
    for (let i = 0; i < 10 && document.activeElement !== menuButton(); i += 1) await user.tab();
    expect(document.activeElement).toBe(menuButton());

    await user.keyboard('{Enter}');
    expect(menuButton().getAttribute('aria-expanded')).toBe('true');
    expect(menu()).not.toBeNull();
    expect(items()).toEqual(ALL_ITEMS);
    expect(focusedText()).toBe('Verify and repair');
    const steps = [
      ['{ArrowDown}', 'Move game folder…'],
      ['{ArrowDown}', 'Open game folder'],
      ['{ArrowUp}', 'Move game folder…'],
      ['{End}', 'Uninstall…'],
      ['{ArrowDown}', 'Verify and repair'],
      ['{ArrowUp}', 'Uninstall…'],
      ['{Home}', 'Verify and repair'],
    ];
    for (const [key, text] of steps) {
      await user.keyboard(key);
      expect(focusedText(), key).toBe(text);
    }
    await user.keyboard('{Escape}');
    expect(menu()).toBeNull();
    expect(menuButton().getAttribute('aria-expanded')).toBe('false');
    expect(document.activeElement).toBe(menuButton());

    // The arrows open it from its button too, on the first or the last item.
    await user.keyboard('{ArrowUp}');
    expect(focusedText()).toBe('Uninstall…');
    await user.keyboard('{Escape}');
    await user.keyboard('{ArrowDown}');
    expect(focusedText()).toBe('Verify and repair');
    // A click outside closes it, and so does the focus leaving it; a click on its title does not.
    await user.click(document.querySelector('.hero-logo'));
    expect(menu()).toBeNull();
    await user.click(menuButton());
    await user.click(within(menu()).getByText('Game'));
    expect(menu()).not.toBeNull();
    await user.keyboard('{End}');
    await user.tab();
    expect(menu()).toBeNull();
    expect(document.activeElement).not.toBe(document.body);
    await user.click(menuButton());
    await user.click(menuButton());
    expect(menu()).toBeNull();
  });

  it.each([
    ['an installed game', INSTALLED, ALL_ITEMS],
    ['a game to update', signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }), ALL_ITEMS],
    ['nothing installed', NOT_INSTALLED, ['Open log folder']],
  ])('offers what fits %s', async (_name, authState, expected) => {
    const { user } = await home({ authState });
    await user.click(menuButton());
    expect(items()).toEqual(expected);
  });

  it('closes the account menu when it opens, and is unavailable while any action runs', async () => {
    const run = deferred();
    const { container, user } = await home({ authState: NOT_INSTALLED, handlers: { install_update: () => run.promise } });
    await user.click(container.querySelector('.acct-btn'));
    await user.click(menuButton());
    expect(container.querySelector('.acct-menu')).toBeNull();
    await user.click(container.querySelector('.acct-btn'));
    expect(menu()).toBeNull();

    await user.click(mainAction(container));
    expect(menuButton().disabled).toBe(true);
    run.reject('No space left on device (os error 28)');
    await flush();
    expect(menuButton().disabled).toBe(false);
  });

  it('while the game runs, says why Move and Uninstall are not offered, and offers them again once it ends', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      let running = true;
      const { door, container, user } = await home({
        handlers: { launch_game: () => null, game_running: () => running },
        setUp: (d) => { d.folderChoice = '/mnt/games'; },
      });
      await user.click(button('▶ Play'));
      await flush();
      await user.click(menuButton());
      const reason = within(menu()).getByText('Quit the game to move or uninstall it.');
      expect(reason.id).not.toBe('');
      const item = (name) => within(menu()).getByRole('button', { name });
      for (const name of ['Move game folder…', 'Uninstall…']) {
        expect(item(name).getAttribute('aria-disabled')).toBe('true');
        expect(item(name).getAttribute('aria-describedby')).toBe(reason.id);
        // Still reached from the keyboard, so the reason can be read out where the item is.
        expect(item(name).disabled).toBe(false);
      }
      for (const name of ['Verify and repair', 'Open game folder', 'Open log folder'])
        expect(item(name).getAttribute('aria-disabled')).toBeNull();
      await user.keyboard('{End}');
      expect(focusedText()).toBe('Uninstall…');
      await user.keyboard('{Enter}');
      await user.click(item('Move game folder…'));
      await flush();
      // Neither asked nor started: the menu stays open on its items.
      expect(screen.queryByRole('alertdialog')).toBeNull();
      expect(door.callsOf('choose_game_folder')).toEqual([]);
      expect(menu()).not.toBeNull();

      running = false;
      await act(async () => {
        vi.advanceTimersByTime(GAME_POLL_MS);
      });
      await flush();
      expect(within(menu()).queryByText('Quit the game to move or uninstall it.')).toBeNull();
      expect(item('Move game folder…').getAttribute('aria-disabled')).toBeNull();
      await user.click(item('Move game folder…'));
      await flush();
      expect(door.callsOf('move_game')).toEqual([{ folder: '/mnt/games' }]);
      expect(errorText(container)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['Open game folder', 'open_game_folder'],
    ['Open log folder', 'open_log_folder'],
  ])('%s calls %s and shows a failure as it comes', async (item, command) => {
    let outcome = () => null;
    const { door, container, user } = await home({ handlers: { [command]: () => outcome() } });
    await choose(user, item);
    expect(door.callsOf(command)).toEqual([{}]);
    expect(errorText(container)).toBeNull();
    outcome = () => Promise.reject('No application knows how to open folders.');
    await choose(user, item);
    expect(errorText(container)).toBe('No application knows how to open folders.');
  });
});

describe('verify and repair', () => {
  it('checks the files with progress and says when all are whole', async () => {
    const run = deferred();
    const { door, container, user } = await home({ handlers: { verify_game: () => run.promise } });
    await choose(user, 'Verify and repair');
    expect(door.callsOf('verify_game')).toEqual([{}]);
    door.emit('install-progress', { phase: 'verify', downloaded: 0, total: 0 });
    await flush();
    expect(progressLabel(container)).toBe('Checking files…');
    expect(container.querySelector('.progress .fill').classList.contains('indet')).toBe(true);
    door.emit('install-progress', { phase: 'verify', downloaded: 3 * GIB, total: 4 * GIB });
    await flush();
    expect(progressLabel(container)).toBe('Checking files… 75%');
    expect(container.querySelector('.progress .fill').style.width).toBe('75%');
    // Nothing to pause in a check, and the game is not started while its files are read.
    expect(queryButton('Pause')).toBeNull();
    expect(button('▶ Play').disabled).toBe(true);

    run.resolve({ broken: [] });
    await flush();
    expect(container.querySelector('.progress')).toBeNull();
    expect(statusTexts()).toContain('All game files are whole.');
    expect(queryButton('Repair')).toBeNull();
    expect(button('▶ Play').disabled).toBe(false);
  });

  it('names what is broken, repairs it with progress, then reads the account state and disk use again', async () => {
    const broken = ['game/bin/sim', 'content/terrain.pak', 'content/sky.pak', 'content/sea.pak', 'content/ice.pak'];
    const repair = deferred();
    const { door, container, user } = await home({
      setUp: (d) => { d.broken = broken; },
      handlers: { repair_game: () => repair.promise },
    });
    await choose(user, 'Verify and repair');
    expect(statusTexts()).toContain(
      '5 files are damaged or missing: game/bin/sim, content/terrain.pak, content/sky.pak and 2 more.');
    const storageReads = door.callsOf('game_storage').length;
    await user.click(button('Repair'));
    expect(door.callsOf('repair_game')).toEqual([{}]);
    expect(button('Repair').disabled).toBe(true);

    door.emit('install-progress', { phase: 'verify', downloaded: 1, total: 4 });
    await flush();
    expect(progressLabel(container)).toBe('Checking files… 25%');
    expect(queryButton('Pause')).toBeNull();
    // A repair's downloads can be paused like an install's.
    door.emit('install-progress', { phase: 'content', downloaded: 5 * MIB, total: 10 * MIB });
    await flush();
    expect(progressLabel(container)).toBe('Downloading 50% · 5 MB / 10 MB');
    expect(queryButton('Pause')).not.toBeNull();

    door.broken = [];
    repair.resolve(null);
    await flush();
    expect(door.commandNames().slice(-2)).toEqual(['repair_game', 'auth_state']);
    expect(door.callsOf('game_storage').length).toBeGreaterThan(storageReads);
    expect(container.querySelector('.progress')).toBeNull();
    expect(queryButton('Repair')).toBeNull();
    expect(statusTexts()).toContain('The game is repaired: every file is whole again.');
    expect(errorText(container)).toBeNull();
  });

  it('shows a repair failure as it comes, with the way to update when the release is no longer served', async () => {
    const gone = 'The publisher no longer serves 1.2.0, the installed release. Update to get a whole game.';
    const { door, container, user } = await home({
      authState: signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }),
      setUp: (d) => { d.broken = ['content/terrain.pak']; },
      handlers: { repair_game: () => Promise.reject(gone) },
    });
    await choose(user, 'Verify and repair');
    await user.click(button('Repair'));
    await flush();
    expect(errorText(container)).toBe(gone);
    expect(statusTexts()).toContain('Update to 1.3.0 to get a whole game.');
    expect(mainAction(container).textContent).toBe('Update');
    // The findings stay, and so does Repair, for another try.
    expect(statusTexts()).toContain('1 file is damaged or missing: content/terrain.pak.');
    expect(button('Repair').disabled).toBe(false);
    expect(door.callsOf('auth_state')).toHaveLength(1);
  });

  it('takes a paused repair as the player\'s wish: no error, and Repair goes on with it', async () => {
    const runs = [];
    const { door, container, user } = await home({
      setUp: (d) => { d.broken = ['content/terrain.pak']; },
      handlers: {
        repair_game: () => {
          runs.push(deferred());
          return runs.at(-1).promise;
        },
        pause_install: () => null,
      },
    });
    await choose(user, 'Verify and repair');
    await user.click(button('Repair'));
    door.emit('install-progress', { phase: 'content', downloaded: 1, total: 10 });
    await flush();
    await user.click(button('Pause'));
    expect(door.callsOf('pause_install')).toEqual([{}]);
    runs[0].reject('Install paused.');
    await flush();
    expect(errorText(container)).toBeNull();
    expect(statusTexts()).toContain('Repair paused. Press Repair to go on.');
    // The main action is still Play: the pause belongs to the repair, not to an install.
    expect(mainAction(container).textContent).toBe('▶ Play');
    await user.click(button('Repair'));
    runs[1].resolve(null);
    await flush();
    expect(door.callsOf('repair_game')).toHaveLength(2);
    expect(statusTexts()).toContain('The game is repaired: every file is whole again.');
  });

  it('shows why a check could not run', async () => {
    const { container, user } = await home({ handlers: { verify_game: () => Promise.reject('An install is already running.') } });
    await choose(user, 'Verify and repair');
    expect(errorText(container)).toBe('An install is already running.');
    expect(container.querySelector('.progress')).toBeNull();
    expect(statusTexts().filter((t) => t.includes('whole'))).toEqual([]);
  });
});

describe('moving the game folder', () => {
  it('does nothing when the player cancels the chooser', async () => {
    const { door, container, user } = await home();
    const before = storageText(container);
    await choose(user, 'Move game folder…');
    expect(door.callsOf('choose_game_folder')).toEqual([{}]);
    expect(door.callsOf('move_game')).toEqual([]);
    expect(storageText(container)).toBe(before);
    expect(errorText(container)).toBeNull();
    expect(statusTexts().filter((t) => t.includes('lives'))).toEqual([]);
  });

  it('moves to the chosen folder with progress, then reads the disk use there', async () => {
    const run = deferred();
    const { door, container, user } = await home({
      setUp: (d) => { d.folderChoice = '/mnt/big/games'; },
      handlers: {
        move_game: async ({ folder }) => {
          await run.promise;
          door.gameFolder = folder;
          door.freeBytes = 900 * GIB;
          return null;
        },
      },
    });
    expect(storageText(container)).toBe('The game takes 4.2 GB · 120.5 GB free on this disk');
    await choose(user, 'Move game folder…');
    expect(door.callsOf('move_game')).toEqual([{ folder: '/mnt/big/games' }]);
    door.emit('install-progress', { phase: 'move', downloaded: GIB, total: 4 * GIB });
    await flush();
    expect(progressLabel(container)).toBe('Moving the game… 25%');
    expect(queryButton('Pause')).toBeNull();
    expect(menuButton().disabled).toBe(true);
    run.resolve();
    await flush();
    expect(door.commandNames({ withStorage: true }).slice(-2)).toEqual(['move_game', 'game_storage']);
    expect(storageText(container)).toBe('The game takes 4.2 GB · 900.0 GB free on this disk');
    expect(statusTexts()).toContain('The game now lives in /mnt/big/games.');
    expect(container.querySelector('.progress')).toBeNull();
  });

  it.each([
    ['the chooser fails', { choose_game_folder: () => Promise.reject('No folder chooser in this session.') },
      'No folder chooser in this session.', 0],
    ['the move fails', { choose_game_folder: () => '/mnt/full', move_game: () => Promise.reject('No space left on device (os error 28)') },
      'No space left on device (os error 28)', 1],
  ])('shows why when %s', async (_name, handlers, text, moves) => {
    const { door, container, user } = await home({ handlers });
    await choose(user, 'Move game folder…');
    expect(errorText(container)).toBe(text);
    expect(door.callsOf('move_game')).toHaveLength(moves);
    expect(storageText(container)).toBe('The game takes 4.2 GB · 120.5 GB free on this disk');
  });
});

describe('uninstalling', () => {
  const confirmation = () => screen.queryByRole('alertdialog');

  it('asks first, saying what goes and what stays; Cancel and Escape change nothing', async () => {
    const { door, container, user } = await home();
    await choose(user, 'Uninstall…');
    const dialog = confirmation();
    expect(dialog).not.toBeNull();
    expect(within(dialog).getByText('Uninstall Brisvane Simulator?')).not.toBeNull();
    expect(dialog.textContent).toContain(
      `This removes the game and its content files from ${GAME_FOLDER} and frees 4.2 GB. ` +
      'Your accounts stay signed in, and files you added to the content folder stay.');
    expect(dialog.getAttribute('aria-labelledby')).not.toBeNull();
    expect(dialog.getAttribute('aria-describedby')).not.toBeNull();
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Cancel' }));

    await user.keyboard('{Enter}');
    expect(confirmation()).toBeNull();
    expect(document.activeElement).toBe(menuButton());
    await choose(user, 'Uninstall…');
    await user.keyboard('{Escape}');
    expect(confirmation()).toBeNull();
    expect(door.callsOf('uninstall_game')).toEqual([]);
    expect(mainAction(container).textContent).toBe('▶ Play');
  });

  it('uninstalls once confirmed, then offers Install and shows only the free room', async () => {
    const run = deferred();
    const { door, container, user } = await home({ handlers: { uninstall_game: () => run.promise } });
    await choose(user, 'Uninstall…');
    await user.click(within(confirmation()).getByRole('button', { name: 'Uninstall' }));
    expect(door.callsOf('uninstall_game')).toEqual([{}]);
    expect(confirmation()).toBeNull();
    expect(menuButton().disabled).toBe(true);
    door.authState = NOT_INSTALLED;
    door.freeBytes = 124.7 * GIB;
    run.resolve(null);
    await flush();
    expect(door.commandNames().slice(-2)).toEqual(['uninstall_game', 'auth_state']);
    expect(mainAction(container).textContent).toBe('Install · 2.4 GB');
    expect(storageText(container)).toBe('124.7 GB free on this disk');
    expect(statusTexts()).toContain('Brisvane Simulator is uninstalled.');
    await user.click(menuButton());
    expect(items()).toEqual(['Open log folder']);
  });

  it('gives way to the disk-space question when Update is pressed while it is asked', async () => {
    const { door, container, user } = await home({
      authState: signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }),
      setUp: (d) => { d.gameBytes = GIB; d.freeBytes = 0; },
      handlers: { install_update: () => new Promise(() => {}) },
    });
    await choose(user, 'Uninstall…');
    // Update with no room: the disk-space question takes the place of the uninstall one, with the focus on Cancel.
    await user.click(mainAction(container));
    const dialogs = screen.getAllByRole('alertdialog');
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0].textContent).toContain('Not enough disk space');
    expect(document.activeElement).toBe(within(dialogs[0]).getByRole('button', { name: 'Cancel' }));
    await user.click(button('Update anyway'));
    expect(door.callsOf('install_update')).toEqual([{}]);
    expect(door.callsOf('uninstall_game')).toEqual([]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('drops the question when the pilot signs out, so the next home screen starts without it', async () => {
    const { door, container, user } = await home({
      handlers: {
        sign_out: () => {
          door.authState = signedOutState([{ email: ACCOUNT_A, remember: true, active: false, ready: true }]);
          return null;
        },
        switch_account: ({ email }) => {
          door.authState = signedInState(email, { installed: true, version: '1.3.0' });
          return email;
        },
      },
    });
    await choose(user, 'Uninstall…');
    expect(confirmation()).not.toBeNull();
    await user.click(container.querySelector('.acct-btn'));
    await user.click(button('Sign out'));
    await flush();
    await user.click(container.querySelector('.roster-pick'));
    await flush();
    expect(container.querySelector('.acct-email').textContent).toBe(ACCOUNT_A);
    expect(confirmation()).toBeNull();
    expect(door.callsOf('uninstall_game')).toEqual([]);
  });

  it('shows why an uninstall failed and keeps the game', async () => {
    const { door, container, user } = await home({ handlers: { uninstall_game: () => Promise.reject('An install is already running.') } });
    await choose(user, 'Uninstall…');
    await user.click(within(confirmation()).getByRole('button', { name: 'Uninstall' }));
    await flush();
    expect(errorText(container)).toBe('An install is already running.');
    expect(mainAction(container).textContent).toBe('▶ Play');
    expect(door.callsOf('auth_state')).toHaveLength(1);
  });
});

describe('disk use', () => {
  it.each([
    ['an installed game', INSTALLED, 'The game takes 4.2 GB · 120.5 GB free on this disk'],
    ['nothing installed', NOT_INSTALLED, '120.5 GB free on this disk'],
  ])('is in sight for %s', async (_name, authState, line) => {
    const { container } = await home({ authState });
    expect(storageText(container)).toBe(line);
  });

  it('is read again after an install', async () => {
    const run = deferred();
    const { door, container, user } = await home({
      authState: NOT_INSTALLED,
      setUp: (d) => { d.gameBytes = 2 * GIB; d.freeBytes = 50 * GIB; },
      handlers: { install_update: () => run.promise },
    });
    expect(storageText(container)).toBe('50.0 GB free on this disk');
    await user.click(mainAction(container));
    door.authState = INSTALLED;
    door.freeBytes = 48 * GIB;
    run.resolve('1.3.0');
    await flush();
    expect(storageText(container)).toBe('The game takes 2.0 GB · 48.0 GB free on this disk');
  });

  it('is left out when the native side cannot tell, and the screen works on', async () => {
    const { door, container, user } = await home({ handlers: { game_storage: () => Promise.reject('unknown path') } });
    expect(door.callsOf('game_storage').length).toBeGreaterThan(0);
    expect(storageText(container)).toBeNull();
    expect(errorText(container)).toBeNull();
    await choose(user, 'Verify and repair');
    expect(statusTexts()).toContain('All game files are whole.');
  });
});

describe('the warning before an install the disk cannot hold', () => {
  const release = { version: '1.3.0', sizeBytes: 2 * GIB, content: [{ name: 'terrain.pak', sizeBytes: 2.2 * GIB }] };

  it('stops before installing and goes on only when the player says so', async () => {
    const { door, container, user } = await home({
      authState: NOT_INSTALLED,
      setUp: (d) => { d.manifest = release; d.freeBytes = 1.1 * GIB; },
      handlers: { install_update: () => new Promise(() => {}) },
    });
    await user.click(mainAction(container));
    const warning = screen.getByRole('alertdialog');
    expect(warning.textContent).toContain('Not enough disk space: the game needs 4.2 GB, 1.1 GB is free.');
    expect(door.callsOf('install_update')).toEqual([]);
    expect(document.activeElement).toBe(within(warning).getByRole('button', { name: 'Cancel' }));

    await user.keyboard('{Enter}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(door.callsOf('install_update')).toEqual([]);
    expect(document.activeElement).toBe(mainAction(container));

    await user.keyboard('{Enter}');
    expect(screen.getByRole('alertdialog')).not.toBeNull();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(door.callsOf('install_update')).toEqual([]);

    await user.click(mainAction(container));
    await user.click(button('Install anyway'));
    expect(door.callsOf('install_update')).toEqual([{}]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(mainAction(container).textContent).toBe('Working…');
  });

  it.each([
    ['a first install with room to spare', NOT_INSTALLED, 4.2 * GIB, 0],
    ['an update that adds little to the installed game', signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }), 1 * GIB, 0],
    ['a first install without room', NOT_INSTALLED, 4.1 * GIB, 1],
  ])('warns only when needed: %s', async (_name, authState, free, warnings) => {
    const { door, container, user } = await home({
      authState,
      setUp: (d) => { d.manifest = release; d.freeBytes = free; },
      handlers: { install_update: () => new Promise(() => {}) },
    });
    await user.click(mainAction(container));
    expect(screen.queryAllByRole('alertdialog')).toHaveLength(warnings);
    expect(door.callsOf('install_update')).toHaveLength(1 - warnings);
  });
});
