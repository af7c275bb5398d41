// SPDX-License-Identifier: MIT
// Account changes that go wrong or repeat: the page must keep showing what the native side holds, never carry a
// typed password to the next person or account, and forget exactly the account that was clicked.
import { fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_A, ACCOUNT_B, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, byText, flush, renderPage, started } from './page.jsx';

const ACCOUNT_C = 'cam@example.com';
const ACCOUNT_D = 'dee@example.com';
const row = (email, { active = false, ready = true } = {}) => ({ email, remember: ready, active, ready });
const expired = (email) => `The session for ${email} expired. Please sign in again.`;
const shownAccount = (container) => container.querySelector('.acct-email')?.textContent ?? null;
const rowTexts = (container, selector) => [...container.querySelectorAll(selector)]
  .map((r) => `${r.querySelector('.roster-email').textContent} ${r.querySelector('.roster-hint')?.textContent ?? ''}`.trim());
const openMenu = (user) => user.click(document.querySelector('.acct-btn'));
const menuPick = (email) => [...document.querySelectorAll('.acct-menu-pick')]
  .find((b) => b.querySelector('.roster-email').textContent === email);
const rosterPick = (email) => [...document.querySelectorAll('.roster-pick')]
  .find((b) => b.querySelector('.roster-email').textContent === email);

async function pageWith(authState, handlers = {}) {
  const door = installDoor({ authState, handlers });
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('after a failed account change the page shows what the native side holds', () => {
  // The native side makes a remembered account active before refreshing its session; when the refresh is
  // refused, that account is the signed-in one although the switch failed.
  const cases = [
    {
      name: 'a pick on the roster',
      start: signedOutState([row(ACCOUNT_A), row(ACCOUNT_B, { active: true, ready: false })]),
      pick: (user) => user.click(rosterPick(ACCOUNT_A)),
    },
    {
      name: 'a pick in the account menu',
      start: signedInState(ACCOUNT_B, { accounts: [row(ACCOUNT_A), row(ACCOUNT_B, { active: true })] }),
      pick: async (user) => {
        await openMenu(user);
        await user.click(menuPick(ACCOUNT_A));
      },
    },
  ];
  for (const { name, start, pick } of cases) {
    it(`switch refused at the session refresh, from ${name}`, async () => {
      const { door, container, user } = await pageWith(start, {
        switch_account: ({ email }) => {
          door.authState = signedInState(email, {
            accounts: [row(ACCOUNT_A, { active: true }), row(ACCOUNT_B, { ready: name.includes('menu') })],
          });
          return Promise.reject(expired(email));
        },
      });
      const manifestsBefore = door.callsOf('get_manifest').length;
      await pick(user);
      await flush();
      expect(shownAccount(container)).toBe(ACCOUNT_A);
      expect(container.querySelector('.error').textContent).toBe(expired(ACCOUNT_A));
      expect(door.commandNames().slice(-3, -1)).toEqual(['switch_account', 'auth_state']);
      expect(door.callsOf('get_manifest')).toHaveLength(manifestsBefore + 1);
      expect(container.querySelector('.roster-pw')).toBeNull();
    });
  }

  it('a refused switch that changed nothing leaves the page as it was, with the reason', async () => {
    const start = signedOutState([row(ACCOUNT_A), row(ACCOUNT_B)]);
    const { door, container, user } = await pageWith(start, {
      switch_account: () => Promise.reject('That account is not on this device.'),
    });
    await user.click(rosterPick(ACCOUNT_A));
    await flush();
    expect(door.commandNames().slice(-2)).toEqual(['switch_account', 'auth_state']);
    expect(byText('Choose a pilot')).not.toBeNull();
    expect(container.querySelector('.roster .error').textContent).toBe('That account is not on this device.');
  });

  const silentFailures = [
    {
      // The token is already gone from the keyring when the configuration cannot be written.
      name: 'a sign-out',
      start: signedInState(ACCOUNT_A, { accounts: [row(ACCOUNT_A, { active: true }), row(ACCOUNT_B)] }),
      command: 'sign_out',
      after: signedOutState([row(ACCOUNT_A, { active: true, ready: false }), row(ACCOUNT_B)]),
      act: async (user) => {
        await openMenu(user);
        await user.click(button('Sign out'));
      },
      expectShown: (container) => {
        expect(byText('Choose a pilot')).not.toBeNull();
        expect(rowTexts(container, '.roster-row')).toEqual([
          `${ACCOUNT_A} Password required`, `${ACCOUNT_B} Saved · tap to enter`]);
      },
    },
    {
      // The account's live session is discarded before the configuration write fails.
      name: 'a forget',
      start: signedOutState([row(ACCOUNT_A), row(ACCOUNT_B)]),
      command: 'remove_account',
      after: signedOutState([row(ACCOUNT_A), row(ACCOUNT_B, { ready: false })]),
      act: (user) => user.click(button(`Forget ${ACCOUNT_B}`)),
      expectShown: (container) => {
        expect(rowTexts(container, '.roster-row')).toEqual([
          `${ACCOUNT_A} Saved · tap to enter`, `${ACCOUNT_B} Password required`]);
      },
    },
  ];
  for (const { name, start, command, after, act, expectShown } of silentFailures) {
    it(`${name} that fails half-way reads the account state again and says nothing`, async () => {
      const { door, container, user } = await pageWith(start, {
        [command]: () => {
          door.authState = after;
          return Promise.reject('could not write config.json');
        },
      });
      await act(user);
      await flush();
      expect(door.commandNames().slice(-2)).toEqual([command, 'auth_state']);
      expectShown(container);
      expect(container.querySelector('.error')).toBeNull();
    });
  }
});

describe('typed passwords do not outlive their form', () => {
  const leaves = [
    {
      name: '"Back to pilots" on the roster',
      start: signedOutState([row(ACCOUNT_A)]),
      open: (user) => user.click(button('＋ Add another account')),
      leave: (user) => user.click(button('Back to pilots')),
    },
    {
      name: '"Cancel" back to the home screen',
      start: signedInState(ACCOUNT_A),
      open: async (user) => {
        await openMenu(user);
        await user.click(button('＋ Add account'));
      },
      leave: (user) => user.click(button('Cancel')),
    },
  ];
  for (const { name, start, open, leave } of leaves) {
    it(`the add-account form opens with an empty password after ${name}, also after a failed sign-in`, async () => {
      const { door, user } = await pageWith(start, { sign_in: () => Promise.reject('Invalid login credentials') });
      await open(user);
      await user.type(screen.getByLabelText('Email'), 'first@example.com');
      await user.type(screen.getByLabelText('Password'), 'first-secret');
      await user.click(button('Sign in'));
      await flush();
      await leave(user);
      await open(user);
      expect(screen.getByLabelText('Password').value).toBe('');
      await user.type(screen.getByLabelText('Email'), '{Enter}');
      await flush();
      expect(door.callsOf('sign_in').map((a) => a.password)).toEqual(['first-secret', '']);
    });
  }

  it('a sign-up waiting for its confirmation keeps the password on the form, but not once the form is left', async () => {
    const { user } = await pageWith(signedOutState([row(ACCOUNT_A)]), { sign_up: () => 'confirm' });
    await user.click(button('＋ Add another account'));
    await user.click(button('Create account'));
    await user.type(screen.getByLabelText('Email'), 'new@example.com');
    await user.type(screen.getByLabelText('Password'), 'new-secret');
    await user.click(screen.getByRole('button', { name: 'Create account' }));
    await flush();
    expect(screen.getByLabelText('Password').value).toBe('new-secret');
    await user.click(button('Back to pilots'));
    await user.click(button('＋ Add another account'));
    expect(screen.getByLabelText('Email').value).toBe('new@example.com');
    expect(screen.getByLabelText('Password').value).toBe('');
  });

  it('the inline password prompt starts empty when it moves to another account', async () => {
    const { door, user } = await pageWith(signedOutState([row(ACCOUNT_A, { ready: false }), row(ACCOUNT_B, { ready: false })]), {
      switch_account: ({ password }) => Promise.reject(password === null ? 'password_required' : 'Invalid login credentials'),
    });
    await user.click(rosterPick(ACCOUNT_A));
    await flush();
    await user.type(screen.getByPlaceholderText('Password'), 'ana-secret');
    await user.click(rosterPick(ACCOUNT_B));
    await flush();
    const prompt = screen.getByPlaceholderText('Password');
    expect(prompt.closest('.roster-pw').querySelector('.roster-email').textContent).toBe(ACCOUNT_B);
    expect(prompt.value).toBe('');
    await user.type(prompt, '{Enter}');
    await flush();
    expect(door.callsOf('switch_account').at(-1)).toEqual({ email: ACCOUNT_B, password: '' });
  });

  it('the menu prompt starts empty when it moves to another account', async () => {
    const accounts = [row(ACCOUNT_A, { active: true }), row(ACCOUNT_B, { ready: false }), row(ACCOUNT_C, { ready: false })];
    const { user } = await pageWith(signedInState(ACCOUNT_A, { accounts }), {
      switch_account: () => Promise.reject('password_required'),
    });
    await openMenu(user);
    await user.click(menuPick(ACCOUNT_B));
    await flush();
    await user.type(screen.getByPlaceholderText('Password'), 'ben-secret');
    await user.click(menuPick(ACCOUNT_C));
    await flush();
    const prompt = screen.getByPlaceholderText('Password');
    expect(prompt.closest('.roster-pw').querySelector('.roster-email').textContent).toBe(ACCOUNT_C);
    expect(prompt.value).toBe('');
  });
});

describe('forgetting', () => {
  it('two saved entries of one e-mail both go, with no row left behind', async () => {
    const { door, container, user } = await pageWith(signedOutState([row(ACCOUNT_A), row(ACCOUNT_A), row(ACCOUNT_B)]), {
      remove_account: ({ email }) => {
        door.authState = signedOutState(door.authState.accounts.filter((a) => a.email !== email));
        return null;
      },
    });
    expect(container.querySelectorAll('.roster-row')).toHaveLength(3);
    await user.click(screen.getAllByRole('button', { name: `Forget ${ACCOUNT_A}` })[0]);
    await flush();
    expect(rowTexts(container, '.roster-row')).toEqual([`${ACCOUNT_B} Saved · tap to enter`]);
  });

  it('the second click of a double click on ✕ forgets nothing more; single clicks and keys forget, however quick', async () => {
    const accounts = [row(ACCOUNT_A), row(ACCOUNT_B), row(ACCOUNT_C), row(ACCOUNT_D)];
    const { door, container, user } = await pageWith(signedOutState(accounts), {
      remove_account: ({ email }) => {
        door.authState = signedOutState(door.authState.accounts.filter((a) => a.email !== email));
        return null;
      },
    });
    const firstForget = () => container.querySelectorAll('.roster-x')[0];
    // A double click where the pointer stays: the browser numbers its clicks 1 and 2, and the second one lands on
    // the row that moved up.
    fireEvent.click(firstForget(), { detail: 1 });
    await flush();
    fireEvent.click(firstForget(), { detail: 2 });
    await flush();
    expect(door.callsOf('remove_account')).toEqual([{ email: ACCOUNT_A }]);

    // Separate clicks and key presses, one straight after another, each forget the row they reach.
    await user.click(firstForget());
    await flush();
    firstForget().focus();
    await user.keyboard('{Enter}');
    await flush();
    expect(door.callsOf('remove_account')).toEqual([{ email: ACCOUNT_A }, { email: ACCOUNT_B }, { email: ACCOUNT_C }]);
    expect(rowTexts(container, '.roster-row')).toEqual([`${ACCOUNT_D} Saved · tap to enter`]);
  });
});
