// SPDX-License-Identifier: MIT
import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_A, ACCOUNT_B, deferred, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, byText, flush, queryButton, renderPage, started } from './page.jsx';

const MIB = 1048576;
const ACCOUNT_C = 'cam@example.com';
const rosterOf = (active) => [
  { email: ACCOUNT_A, remember: true, active: active === ACCOUNT_A, ready: true },
  { email: ACCOUNT_B, remember: true, active: active === ACCOUNT_B, ready: true },
  { email: ACCOUNT_C, remember: false, active: active === ACCOUNT_C, ready: false },
];
const homeState = (email, game = {}) => signedInState(email, { accounts: rosterOf(email), ...game });

async function home({ authState = homeState(ACCOUNT_A), manifest, handlers = {} } = {}) {
  const door = installDoor({ authState, handlers });
  if (manifest !== undefined) door.manifest = manifest;
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

const versionText = (container) => container.querySelector('.topbar-version').textContent;
const mainAction = (container) => container.querySelector('.actions button');
const openMenu = (user) => user.click(document.querySelector('.acct-btn'));
const menuPick = (container, email) => [...container.querySelectorAll('.acct-menu-pick')]
  .find((b) => b.querySelector('.roster-email').textContent === email);

describe('home screen', () => {
  it('reads Checking… until the manifest arrives, then the latest and installed versions', async () => {
    const manifest = deferred();
    const { container } = await home({
      authState: homeState(ACCOUNT_A, { installed: true, version: '1.2.0' }),
      handlers: { get_manifest: () => manifest.promise },
    });
    expect(versionText(container)).toBe('Checking… · installed 1.2.0');
    expect(mainAction(container).textContent).toBe('▶ Play');
    manifest.resolve({ version: '1.3.0', sizeBytes: 10 });
    await flush();
    expect(versionText(container)).toBe('Latest 1.3.0 · installed 1.2.0');
    expect(mainAction(container).textContent).toBe('Update');
    expect(container.querySelector('.hero img.hero-logo').alt).toBe('Brisvane Simulator');
    expect(container.querySelector('.acct-caret').textContent).toBe('▾');
  });

  it('shows a manifest failure and offers Install without a size', async () => {
    const { container } = await home({ handlers: { get_manifest: () => Promise.reject('error decoding response body for url (https://api.example/manifest)') } });
    expect(container.querySelector('.hero .error').textContent)
      .toBe('error decoding response body for url (https://api.example/manifest)');
    expect(versionText(container)).toBe('Checking…');
    expect(mainAction(container).textContent).toBe('Install');
  });

  it('installs with live progress, then offers Play without fetching the manifest again', async () => {
    const run = deferred();
    const { door, container, user } = await home({ handlers: { install_update: () => run.promise } });
    expect(mainAction(container).textContent).toBe('Install · 2.4 GB');
    await user.click(mainAction(container));
    expect(mainAction(container).textContent).toBe('Working…');
    expect(mainAction(container).disabled).toBe(true);
    await user.click(mainAction(container));
    expect(door.callsOf('install_update')).toEqual([{}]);

    const steps = [
      [{ phase: 'download', downloaded: 0, total: 0 }, null, 'Downloading…'],
      [{ phase: 'download', downloaded: 851443712, total: 2040109466 }, '42%', 'Downloading 42% · 812 MB / 1.9 GB'],
      [{ phase: 'install', downloaded: 0, total: 0 }, null, 'Installing…'],
      [{ phase: 'content', downloaded: 900, total: 800 }, '100%', 'Downloading 100% · 0 MB / 0 MB'],
    ];
    for (const [payload, width, label] of steps) {
      door.emit('install-progress', payload);
      await flush();
      const fill = container.querySelector('.progress .bar .fill');
      expect(fill.classList.contains('indet')).toBe(width === null);
      if (width !== null) expect(fill.style.width).toBe(width);
      expect(container.querySelector('.progress-label').textContent).toBe(label);
    }
    door.emit('install-progress', { phase: 'done', downloaded: 800, total: 800 });
    await flush();
    expect(container.querySelector('.progress')).toBeNull();

    door.authState = homeState(ACCOUNT_A, { installed: true, version: '1.3.0' });
    run.resolve('1.3.0');
    await flush();
    expect(door.commandNames().slice(-2)).toEqual(['install_update', 'auth_state']);
    expect(door.callsOf('get_manifest')).toHaveLength(1);
    expect(mainAction(container).textContent).toBe('▶ Play');
    expect(versionText(container)).toBe('Latest 1.3.0 · installed 1.3.0');
  });

  it.each([
    { name: 'an archive whose last count and the unpack come at once',
      events: [['download', 5, 10], ['download', 10, 10], ['install', 0, 0]], complete: 'Downloading 100% · 10 MB / 10 MB' },
    { name: 'an archive kept from an earlier run, checked again with no count before its last',
      events: [['download', 10, 10], ['install', 0, 0]], complete: 'Downloading 100% · 10 MB / 10 MB' },
    { name: 'a content file followed at once by the next',
      events: [['content', 6, 6], ['content', 0, 20]], complete: 'Downloading 100% · 6 MB / 6 MB' },
  ])('draws a completed download at 100%: $name', async ({ events, complete }) => {
    const run = deferred();
    const { door, container, user } = await home({ handlers: { install_update: () => run.promise } });
    await user.click(mainAction(container));
    // The events arrive one right after the other, as the native side sends them: the page gets no turn to draw
    // between them, so what the bar shows is read the moment each has been handed over.
    const drawn = events.map(([phase, downloaded, total]) => {
      door.emit('install-progress', { phase, downloaded: downloaded * MIB, total: total * MIB });
      const label = container.querySelector('.progress-label');
      return label ? `${label.textContent} | ${container.querySelector('.progress .bar .fill').style.width}` : null;
    });
    expect(drawn).toContain(`${complete} | 100%`);
    await flush();
    run.resolve('1.3.0');
    await flush();
  });

  it('after a failed update shows the error, hides the progress and lets the user try again', async () => {
    const run = deferred();
    const { door, container, user } = await home({
      authState: homeState(ACCOUNT_A, { installed: true, version: '1.2.0' }),
      handlers: { install_update: () => run.promise },
    });
    expect(mainAction(container).textContent).toBe('Update');
    await user.click(mainAction(container));
    door.emit('install-progress', { phase: 'download', downloaded: 5, total: 10 });
    await flush();
    expect(container.querySelector('.progress-label').textContent).toBe('Downloading 50% · 0 MB / 0 MB');
    run.reject('No space left on device (os error 28)');
    await flush();
    expect(container.querySelector('.error').textContent).toBe('No space left on device (os error 28)');
    expect(container.querySelector('.progress')).toBeNull();
    expect(mainAction(container).disabled).toBe(false);
    expect(mainAction(container).textContent).toBe('Update');
  });

  it('plays with no arguments and shows a launch failure', async () => {
    let outcome = () => Promise.reject('the game is not installed');
    const { door, container, user } = await home({
      authState: homeState(ACCOUNT_A, { installed: true, version: '1.3.0' }),
      handlers: { launch_game: () => outcome() },
    });
    await user.click(button('▶ Play'));
    await flush();
    expect(container.querySelector('.error').textContent).toBe('the game is not installed');
    outcome = () => null;
    await user.click(button('▶ Play'));
    await flush();
    expect(door.callsOf('launch_game')).toEqual([{}, {}]);
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.topbar')).not.toBeNull();
  });
});

describe('account menu', () => {
  it('opens and closes from the account button only, listing the accounts with their hints', async () => {
    const { container, user } = await home();
    expect(container.querySelector('.acct-menu')).toBeNull();
    await openMenu(user);
    expect(byText('Pilots')).not.toBeNull();
    const rows = [...container.querySelectorAll('.acct-menu-row')].map((row) => ({
      email: row.querySelector('.roster-email').textContent,
      hint: row.querySelector('.roster-hint').textContent,
      active: row.querySelector('.acct-menu-pick').classList.contains('active'),
      forget: row.querySelector('.roster-x')?.title ?? null,
    }));
    expect(rows).toEqual([
      { email: ACCOUNT_A, hint: 'Active', active: true, forget: null },
      { email: ACCOUNT_B, hint: 'Saved', active: false, forget: 'Forget this account' },
      { email: ACCOUNT_C, hint: 'Password', active: false, forget: 'Forget this account' },
    ]);
    await user.click(container.querySelector('.hero'));
    expect(container.querySelector('.acct-menu')).not.toBeNull();
    await openMenu(user);
    expect(container.querySelector('.acct-menu')).toBeNull();
    await openMenu(user);
    await user.click(menuPick(container, ACCOUNT_A));
    expect(container.querySelector('.acct-menu')).toBeNull();
  });

  it('switches to another account and fetches its manifest', async () => {
    const { door, container, user } = await home({
      handlers: {
        switch_account: ({ email }) => {
          door.authState = homeState(email);
          return email;
        },
      },
    });
    await openMenu(user);
    await user.click(menuPick(container, ACCOUNT_B));
    await flush();
    expect(door.callsOf('switch_account')).toEqual([{ email: ACCOUNT_B, password: null }]);
    expect(door.callsOf('get_manifest')).toHaveLength(2);
    expect(container.querySelector('.acct-email').textContent).toBe(ACCOUNT_B);
    expect(container.querySelector('.acct-menu')).toBeNull();
  });

  it('asks for the password inside the menu row when the account needs it', async () => {
    const { door, container, user } = await home({
      handlers: {
        switch_account: ({ email, password }) => {
          if (password === null) return Promise.reject('password_required');
          if (password !== 'right') return Promise.reject('Invalid login credentials');
          door.authState = homeState(email);
          return email;
        },
      },
    });
    await openMenu(user);
    await user.click(menuPick(container, ACCOUNT_C));
    await flush();
    const form = container.querySelector('.acct-menu .acct-menu-row .roster-pw');
    expect(form.querySelector('.roster-email').textContent).toBe(ACCOUNT_C);
    const input = screen.getByPlaceholderText('Password');
    expect(document.activeElement).toBe(input);
    expect(container.querySelector('.error')).toBeNull();
    // The prompt's row keeps its forget button.
    expect(form.closest('.acct-menu-row').querySelector('.roster-x').getAttribute('aria-label')).toBe(`Forget ${ACCOUNT_C}`);

    // A wrong password keeps the menu and the prompt open, with the reason in the prompt's row only.
    await user.type(input, 'wrong{Enter}');
    await flush();
    const promptRow = container.querySelector('.acct-menu .roster-pw').closest('.acct-menu-row');
    expect(promptRow.querySelector('.error').textContent).toBe('Invalid login credentials');
    expect(container.querySelectorAll('.error')).toHaveLength(1);
    expect(promptRow.querySelector('.roster-x')).not.toBeNull();
    await user.clear(screen.getByPlaceholderText('Password'));
    await user.type(screen.getByPlaceholderText('Password'), 'right');
    await user.click(button('Sign in'));
    await flush();
    expect(door.callsOf('switch_account').map((a) => a.password)).toEqual([null, 'wrong', 'right']);
    expect(container.querySelector('.acct-email').textContent).toBe(ACCOUNT_C);
    expect(container.querySelector('.error')).toBeNull();

    await openMenu(user);
    expect(container.querySelector('.roster-pw')).toBeNull();
  });

  it('disables the account rows while a switch is in flight and ignores a second pick', async () => {
    const reply = deferred();
    const { door, container, user } = await home({ handlers: { switch_account: () => reply.promise } });
    await openMenu(user);
    await user.click(menuPick(container, ACCOUNT_B));
    await openMenu(user);
    expect(menuPick(container, ACCOUNT_B).disabled).toBe(true);
    await user.click(menuPick(container, ACCOUNT_C));
    expect(door.callsOf('switch_account')).toHaveLength(1);
    reply.reject('error sending request for url (https://auth.example/token)');
    await flush();
    expect(container.querySelector('.error').textContent).toBe('error sending request for url (https://auth.example/token)');
  });

  it('forgets an account and leaves the menu open', async () => {
    const { door, container, user } = await home({
      handlers: {
        remove_account: ({ email }) => {
          door.authState = signedInState(ACCOUNT_A, { accounts: rosterOf(ACCOUNT_A).filter((a) => a.email !== email) });
          return null;
        },
      },
    });
    await openMenu(user);
    await user.click(button(`Forget ${ACCOUNT_B}`));
    await flush();
    expect(door.callsOf('remove_account')).toEqual([{ email: ACCOUNT_B }]);
    expect(container.querySelector('.acct-menu')).not.toBeNull();
    expect(container.querySelectorAll('.acct-menu-row')).toHaveLength(2);
    // Still signed in, so the manifest is fetched again.
    expect(door.callsOf('get_manifest')).toHaveLength(2);
  });

  it('adds an account through the sign-in form and comes back with Cancel', async () => {
    const { container, user } = await home({ handlers: { get_manifest: () => Promise.reject('manifest down') } });
    expect(container.querySelector('.error')).not.toBeNull();
    await openMenu(user);
    await user.click(button('＋ Add account'));
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('form.signin button[type=submit]').textContent).toBe('Sign in');
    await user.click(button('Cancel'));
    expect(container.querySelector('.topbar')).not.toBeNull();
    expect(container.querySelector('.acct-menu')).toBeNull();
  });

  it('signs out to the roster, and stays put when signing out fails', async () => {
    let outcome = () => Promise.reject('could not write config.json');
    const { door, container, user } = await home({ handlers: { sign_out: () => outcome() } });
    await openMenu(user);
    await user.click(button('Sign out'));
    await flush();
    expect(container.querySelector('.acct-menu')).not.toBeNull();
    expect(container.querySelector('.error')).toBeNull();

    outcome = () => {
      door.authState = signedOutState(rosterOf(null));
      return null;
    };
    await user.click(button('Sign out'));
    await flush();
    expect(door.commandNames().slice(-2)).toEqual(['sign_out', 'auth_state']);
    expect(byText('Choose a pilot')).not.toBeNull();
    expect(queryButton('Sign out')).toBeNull();
  });
});
