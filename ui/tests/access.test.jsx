// SPDX-License-Identifier: MIT
// What keyboard and screen-reader users rely on: landmarks and headings, announced message lines, a progress bar
// that says its value, and a focus that always sits on a usable control of the page.
import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_A, ACCOUNT_B, deferred, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, flush, renderPage, started } from './page.jsx';

const ACCOUNT_C = 'cam@example.com';
const row = (email, { active = false, ready = true } = {}) => ({ email, remember: ready, active, ready });
const rosterOf3 = [row(ACCOUNT_A), row(ACCOUNT_B, { ready: false }), row(ACCOUNT_C)];
const homeOf = (extra = {}) => signedInState(ACCOUNT_A, {
  accounts: [row(ACCOUNT_A, { active: true }), row(ACCOUNT_B, { ready: false }), row(ACCOUNT_C)], ...extra,
});

async function pageWith(authState, handlers = {}, door = installDoor({ authState, handlers })) {
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

const focused = () => document.activeElement;
// Focus is somewhere a keyboard user can act from: a control that is enabled, never the bare document.
const expectUsableFocus = () => {
  expect(focused()).not.toBe(document.body);
  expect(focused()?.disabled ?? false).toBe(false);
  expect(focused()?.isConnected).toBe(true);
};

describe('landmarks and headings', () => {
  const update = { version: '1.2.0', currentVersion: '1.0.1', date: null, body: null, rawJson: {} };
  const screens = [
    ['the sign-in form', () => installDoor({ authState: signedOutState() })],
    ['the roster', () => installDoor({ authState: signedOutState(rosterOf3) })],
    ['the home screen', () => installDoor({ authState: homeOf() })],
    ['the update splash', () => {
      const door = installDoor();
      door.checkUpdate.mockResolvedValue(update);
      door.downloadAndInstall.mockReturnValue(new Promise(() => {}));
      return door;
    }],
  ];
  for (const [name, makeDoor] of screens) {
    it(`${name} is one main landmark with one level-1 heading naming the brand`, async () => {
      const door = makeDoor();
      renderPage();
      await flush();
      if (!name.includes('splash')) await started(door);
      expect(screen.getAllByRole('main')).toHaveLength(1);
      const heading = screen.getByRole('heading', { level: 1 });
      expect(heading.textContent).toBe('');
      expect(heading.querySelector('img').alt).toBe('Brisvane Simulator');
      expect(screen.getByRole('heading', { level: 1, name: 'Brisvane Simulator' })).toBe(heading);
    });
  }
});

describe('announced lines and described fields', () => {
  it('the sign-in form announces errors and notices, and marks its fields as in error', async () => {
    const { container, user } = await pageWith(signedOutState(), {
      reset_password: () => null,
      sign_in: () => Promise.reject('Invalid login credentials'),
    });
    const email = screen.getByLabelText('Email');
    expect(email.getAttribute('aria-invalid')).not.toBe('true');
    await user.click(button('Forgot password?'));
    await user.click(button('Send reset link'));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('If that email has an account, a reset link is on its way.');
    await user.click(button('Sign in'));
    await flush();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Invalid login credentials');
    expect(alert.id).not.toBe('');
    for (const field of [screen.getByLabelText('Email'), screen.getByLabelText('Password')]) {
      expect(field.getAttribute('aria-invalid')).toBe('true');
      expect(field.getAttribute('aria-describedby')).toBe(alert.id);
    }
    expect(container.querySelector('.error')).toBe(alert);
  });

  it('the roster prompt points at the roster error line; the home error line is an alert too', async () => {
    const { user } = await pageWith(signedOutState(rosterOf3), {
      switch_account: ({ password }) => Promise.reject(password === null ? 'password_required' : 'Invalid login credentials'),
    });
    await user.click(screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_B}`) }));
    await flush();
    const prompt = screen.getByPlaceholderText('Password');
    expect(prompt.getAttribute('aria-invalid')).not.toBe('true');
    await user.type(prompt, 'nope{Enter}');
    await flush();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Invalid login credentials');
    expect(screen.getByPlaceholderText('Password').getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByPlaceholderText('Password').getAttribute('aria-describedby')).toBe(alert.id);
  });

  it('the progress bar is a progressbar with its value, or without one while it sweeps', async () => {
    const run = deferred();
    const { door, user } = await pageWith(homeOf(), { install_update: () => run.promise });
    await user.click(button('Install · 2.4 GB'));
    door.emit('install-progress', { phase: 'download', downloaded: 42, total: 100 });
    await flush();
    const bar = screen.getByRole('progressbar');
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax')])
      .toEqual(['42', '0', '100']);
    expect(bar.getAttribute('aria-labelledby')).toBe(document.querySelector('.progress-label').id);
    door.emit('install-progress', { phase: 'install', downloaded: 0, total: 0 });
    await flush();
    expect(screen.getByRole('progressbar').hasAttribute('aria-valuenow')).toBe(false);
    run.resolve(null);
    await flush();
  });

  it('the account button says it opens the menu it controls', async () => {
    const { user } = await pageWith(homeOf());
    const toggle = document.querySelector('.acct-btn');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    await user.click(toggle);
    const menu = document.querySelector('.acct-menu');
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(menu.id).not.toBe('');
    expect(toggle.getAttribute('aria-controls')).toBe(menu.id);
  });
});

describe('focus', () => {
  it('lands on the first control of every new screen', async () => {
    const { door, user } = await pageWith(signedOutState(rosterOf3), {
      switch_account: ({ email }) => {
        door.authState = homeOf();
        return email;
      },
      sign_out: () => {
        door.authState = signedOutState(rosterOf3);
        return null;
      },
    });
    const steps = [
      ['the roster', async () => {}, () => screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_A}`) })],
      ['the add-account form', () => user.click(button('＋ Add another account')), () => screen.getByLabelText('Email')],
      ['another mode of the form', () => user.click(button('Create account')), () => screen.getByLabelText('Email')],
      ['the roster again', () => user.click(button('Back to pilots')),
        () => screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_A}`) })],
      ['the home screen', () => user.click(screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_A}`) })),
        () => button('Install · 2.4 GB')],
      ['the roster after signing out', async () => {
        await user.click(document.querySelector('.acct-btn'));
        await user.click(button('Sign out'));
      }, () => screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_A}`) })],
    ];
    for (const [name, act, target] of steps) {
      await act();
      await flush();
      expect(focused(), name).toBe(target());
    }
  });

  it('keeps Tab and Shift+Tab going round the controls of the page', async () => {
    const { user } = await pageWith(signedOutState());
    const email = screen.getByLabelText('Email');
    const last = button('Forgot password?');
    expect(focused()).toBe(email);
    await user.tab({ shift: true });
    expect(focused()).toBe(last);
    await user.tab();
    expect(focused()).toBe(email);
    await user.tab();
    expect(focused()).toBe(screen.getByLabelText('Password'));
  });

  it('stays on a usable control while an install started from the keyboard runs, and ends on Play', async () => {
    const run = deferred();
    const { door, user } = await pageWith(homeOf(), { install_update: () => run.promise });
    expect(focused()).toBe(button('Install · 2.4 GB'));
    await user.keyboard('{Enter}');
    await flush();
    expect(door.callsOf('install_update')).toHaveLength(1);
    expectUsableFocus();
    door.emit('install-progress', { phase: 'download', downloaded: 1, total: 2 });
    await flush();
    expectUsableFocus();
    door.authState = homeOf({ installed: true, version: '1.3.0' });
    run.resolve('1.3.0');
    await flush();
    expect(focused()).toBe(button('▶ Play'));
  });

  it('moves to a neighbouring control when the focused one goes away', async () => {
    const { door, user } = await pageWith(signedOutState(rosterOf3), {
      remove_account: ({ email }) => {
        door.authState = signedOutState(door.authState.accounts.filter((a) => a.email !== email));
        return null;
      },
    });
    button(`Forget ${ACCOUNT_B}`).focus();
    await user.keyboard('{Enter}');
    await flush();
    expect(door.callsOf('remove_account')).toEqual([{ email: ACCOUNT_B }]);
    expectUsableFocus();
    expect(focused().closest('.roster')).not.toBeNull();
  });

  it('after ✕ by keyboard lands on the account button of the row that takes its place, never on its ✕', async () => {
    const remove = (door) => ({ email }) => {
      door.authState = { ...door.authState, accounts: door.authState.accounts.filter((a) => a.email !== email) };
      return null;
    };
    const cases = [
      // [where, state, open the list, the ✕ pressed, the account button expected after it]
      ['roster, a middle row', signedOutState(rosterOf3), null, ACCOUNT_B, '.roster-pick', ACCOUNT_C],
      ['roster, the last row', signedOutState(rosterOf3), null, ACCOUNT_C, '.roster-pick', ACCOUNT_B],
      ['account menu, a middle row', homeOf(), '.acct-btn', ACCOUNT_B, '.acct-menu-pick', ACCOUNT_C],
      ['account menu, the last row', homeOf(), '.acct-btn', ACCOUNT_C, '.acct-menu-pick', ACCOUNT_B],
    ];
    for (const [where, authState, opener, gone, pickClass, next] of cases) {
      const door = installDoor({ authState });
      door.handlers.remove_account = remove(door);
      door.handlers.switch_account = () => Promise.reject('password_required');
      const { user, unmount } = await pageWith(authState, {}, door);
      if (opener) await user.click(document.querySelector(opener));
      button(`Forget ${gone}`).focus();
      await user.keyboard('{Enter}');
      await flush();
      expect(door.callsOf('remove_account'), where).toEqual([{ email: gone }]);
      expect(focused().matches(pickClass), where).toBe(true);
      expect(focused().querySelector('.roster-email').textContent, where).toBe(next);
      // A second Enter enters that account; nothing else is forgotten.
      await user.keyboard('{Enter}');
      await flush();
      expect(door.callsOf('remove_account'), where).toHaveLength(1);
      expect(door.callsOf('switch_account'), where).toEqual([{ email: next, password: null }]);
      unmount();
    }
  });

  it('Escape closes the menu prompt, then the menu, each time handing the focus back to what opened it', async () => {
    const { container, user } = await pageWith(homeOf(), {
      switch_account: ({ password }) => Promise.reject(password === null ? 'password_required' : 'Invalid login credentials'),
    });
    await user.click(document.querySelector('.acct-btn'));
    await user.click(screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_B}`) }));
    await flush();
    expect(focused()).toBe(screen.getByPlaceholderText('Password'));
    await user.keyboard('{Escape}');
    await flush();
    expect(container.querySelector('.roster-pw')).toBeNull();
    expect(container.querySelector('.acct-menu')).not.toBeNull();
    expect(focused()).toBe(screen.getByRole('button', { name: new RegExp(`^${ACCOUNT_B}`) }));
    await user.keyboard('{Escape}');
    await flush();
    expect(container.querySelector('.acct-menu')).toBeNull();
    expect(focused()).toBe(document.querySelector('.acct-btn'));
  });
});
