// SPDX-License-Identifier: MIT
import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_A, ACCOUNT_B, deferred, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, byText, flush, queryButton, renderPage, started } from './page.jsx';

const saved = (email, ready) => ({ email, remember: ready, active: false, ready });
const ROSTER = [saved(ACCOUNT_A, true), saved(ACCOUNT_B, false)];
const pick = (email) => button(new RegExp(`^${email}`));
const forget = (email) => button(`Forget ${email}`);

// A page on the roster; switch_account answers through `switchTo`, remove_account drops the account.
async function roster({ switchTo = () => null, remove } = {}) {
  const door = installDoor({ authState: signedOutState([...ROSTER]) });
  door.handlers.switch_account = (args) => switchTo(args, door);
  door.handlers.remove_account = remove ?? (({ email }) => {
    door.authState = signedOutState(door.authState.accounts.filter((a) => a.email !== email));
    return null;
  });
  const page = renderPage();
  await started(door);
  return { door, ...page };
}

const signInAs = (email) => ({ email: target }, door) => {
  door.authState = signedInState(email, { accounts: ROSTER.map((a) => ({ ...a, active: a.email === target })) });
  return target;
};

describe('roster', () => {
  it('lists the saved accounts in order with their hints, a forget button each and the add button', async () => {
    const { container } = await roster();
    expect(byText('Choose a pilot')).not.toBeNull();
    const rows = [...container.querySelectorAll('.roster-row')].map((row) => ({
      email: row.querySelector('.roster-email').textContent,
      hint: row.querySelector('.roster-hint').textContent,
      forget: row.querySelector('.roster-x').textContent,
      tooltip: row.querySelector('.roster-x').title,
    }));
    expect(rows).toEqual([
      { email: ACCOUNT_A, hint: 'Saved · tap to enter', forget: '✕', tooltip: 'Forget this account' },
      { email: ACCOUNT_B, hint: 'Password required', forget: '✕', tooltip: 'Forget this account' },
    ]);
    expect(button('＋ Add another account').className).toBe('btn btn-ghost add-acct');
    // The roster has no info line and no sign-in form.
    expect(screen.queryByLabelText('Email')).toBeNull();
  });

  it('enters a ready account with one click and no password', async () => {
    const { door, container, user } = await roster({ switchTo: signInAs(ACCOUNT_A) });
    await user.click(pick(ACCOUNT_A));
    await flush();
    expect(door.callsOf('switch_account')).toEqual([{ email: ACCOUNT_A, password: null }]);
    expect(door.commandNames().slice(-3)).toEqual(['switch_account', 'auth_state', 'get_manifest']);
    expect(container.querySelector('.acct-email').textContent).toBe(ACCOUNT_A);
  });

  it('opens the inline password form on password_required, submits it with Enter, and Cancel closes it', async () => {
    const { door, container, user } = await roster({
      switchTo: (args, d) => (args.password === null
        ? Promise.reject('password_required: this account needs its password')
        : signInAs(ACCOUNT_B)(args, d)),
    });
    await user.click(pick(ACCOUNT_B));
    await flush();
    const input = screen.getByPlaceholderText('Password');
    expect(document.activeElement).toBe(input);
    const form = container.querySelector('.roster-pw');
    expect(form.querySelector('.roster-email').textContent).toBe(ACCOUNT_B);
    expect(form.querySelector('.roster-x')).toBeNull();
    expect(container.querySelector('.error')).toBeNull();

    await user.type(input, 'letmein');
    await user.click(button('Cancel'));
    expect(container.querySelector('.roster-pw')).toBeNull();
    await user.click(pick(ACCOUNT_B));
    await flush();
    expect(screen.getByPlaceholderText('Password').value).toBe('');

    await user.type(screen.getByPlaceholderText('Password'), 'letmein{Enter}');
    await flush();
    expect(door.callsOf('switch_account').at(-1)).toEqual({ email: ACCOUNT_B, password: 'letmein' });
    expect(container.querySelector('.acct-email').textContent).toBe(ACCOUNT_B);
  });

  it('shows other failures in the roster error line', async () => {
    const { container, user } = await roster({ switchTo: () => Promise.reject('Invalid Refresh Token: Already Used') });
    await user.click(pick(ACCOUNT_A));
    await flush();
    expect(container.querySelector('.roster .error').textContent).toBe('Invalid Refresh Token: Already Used');
    expect(container.querySelector('.roster-pw')).toBeNull();
  });

  it('ignores a second click while entering, with the rows disabled, but forgetting still works', async () => {
    const reply = deferred();
    const { door, container, user } = await roster({ switchTo: () => reply.promise });
    await user.click(pick(ACCOUNT_A));
    expect(pick(ACCOUNT_A).disabled).toBe(true);
    expect(pick(ACCOUNT_B).disabled).toBe(true);
    await user.click(pick(ACCOUNT_B));
    expect(door.callsOf('switch_account')).toHaveLength(1);
    expect(forget(ACCOUNT_B).disabled).toBe(false);
    await user.click(forget(ACCOUNT_B));
    await flush();
    expect(door.callsOf('remove_account')).toEqual([{ email: ACCOUNT_B }]);
    expect(container.querySelectorAll('.roster-row')).toHaveLength(1);
    reply.reject('error sending request for url (https://auth.example/token)');
    await flush();
    expect(pick(ACCOUNT_A).disabled).toBe(false);
  });

  it('keeps an open inline form when another account is forgotten; the last one gone shows the sign-in form', async () => {
    const { door, container, user } = await roster({ switchTo: () => Promise.reject('password_required') });
    await user.click(pick(ACCOUNT_B));
    await flush();
    await user.click(forget(ACCOUNT_A));
    await flush();
    expect(door.callsOf('remove_account')).toEqual([{ email: ACCOUNT_A }]);
    expect(container.querySelectorAll('.roster-row')).toHaveLength(1);
    expect(container.querySelector('.roster-pw .roster-email').textContent).toBe(ACCOUNT_B);

    await user.click(button('Cancel'));
    await user.click(forget(ACCOUNT_B));
    await flush();
    expect(byText('Choose a pilot')).toBeNull();
    expect(screen.getByLabelText('Email')).toBeTruthy();
    expect([...container.querySelectorAll('.links button')].map((b) => b.textContent))
      .toEqual(['Create account', 'Forgot password?']);
  });

  it('fails to forget silently', async () => {
    const { container, user } = await roster({ remove: () => Promise.reject('could not write config.json') });
    await user.click(forget(ACCOUNT_A));
    await flush();
    expect(container.querySelectorAll('.roster-row')).toHaveLength(2);
    expect(container.querySelector('.error')).toBeNull();
  });

  it('adds another account through the form and goes back to the pilots', async () => {
    const { door, container, user } = await roster({ switchTo: () => Promise.reject('Invalid login credentials') });
    await user.click(pick(ACCOUNT_A));
    await flush();
    expect(container.querySelector('.error')).not.toBeNull();
    await user.click(button('＋ Add another account'));
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('button[type=submit]').textContent).toBe('Sign in');
    expect([...container.querySelectorAll('.links button')].map((b) => b.textContent))
      .toEqual(['Create account', 'Forgot password?', 'Back to pilots']);
    await user.type(screen.getByLabelText('Email'), 'new@x.io');
    await user.click(button('Back to pilots'));
    expect(byText('Choose a pilot')).not.toBeNull();
    // The fields keep what they held.
    await user.click(button('＋ Add another account'));
    expect(screen.getByLabelText('Email').value).toBe('new@x.io');
    expect(door.callsOf('sign_in')).toHaveLength(0);
  });
});
