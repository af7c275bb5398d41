// SPDX-License-Identifier: MIT
import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_A, deferred, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, byText, flush, queryButton, renderPage, started } from './page.jsx';

const emailField = () => screen.getByLabelText('Email');
const passwordField = () => screen.queryByLabelText('Password');
const rememberBox = () => screen.queryByRole('checkbox');
const linkTexts = (container) => [...container.querySelectorAll('.links button')].map((b) => b.textContent);

// A page on the empty sign-in form whose commands answer from the given handlers.
async function signInForm(handlers = {}, authState = signedOutState()) {
  const door = installDoor({ authState, handlers });
  const page = renderPage();
  await started(door);
  return { door, ...page };
}

async function fillForm(user, email, password) {
  await user.type(emailField(), email);
  if (password !== undefined) await user.type(passwordField(), password);
}

describe('sign-in form', () => {
  it('has the email field focused, the fields, the remember hint and the links of sign-in mode', async () => {
    const { container, user } = await signInForm();
    expect(document.activeElement).toBe(emailField());
    expect(emailField().type).toBe('email');
    expect(passwordField().type).toBe('password');
    expect(passwordField().placeholder).toBe('••••••••');
    expect(rememberBox().checked).toBe(true);
    expect(byText('Remember me on this device')).not.toBeNull();
    expect(byText('Stays signed in — anyone using this computer can launch it.')).not.toBeNull();
    await user.click(rememberBox());
    expect(byText('Asks for the password every time (keeps it locked).')).not.toBeNull();
    expect(container.querySelector('button[type=submit]').textContent).toBe('Sign in');
    // With no saved accounts there is no way back to a roster or a home screen.
    expect(linkTexts(container)).toEqual(['Create account', 'Forgot password?']);
  });

  it('signs in with the fields as typed, clears the entry and shows the home screen', async () => {
    const { door, container, user } = await signInForm({
      sign_in: () => {
        door.authState = signedInState(ACCOUNT_A);
        return ACCOUNT_A;
      },
    });
    await fillForm(user, 'Ana@Example.com', 'pw with spaces ');
    await user.click(rememberBox());
    await user.type(passwordField(), '{Enter}');
    await flush();
    expect(door.callsOf('sign_in')).toEqual([{ email: 'Ana@Example.com', password: 'pw with spaces ', remember: false }]);
    expect(door.commandNames()).toEqual(['auth_state', 'sign_in', 'auth_state', 'get_manifest']);
    expect(container.querySelector('.topbar-version').textContent).toBe('Latest 1.3.0');

    // Adding an account from home shows the form with the e-mail and password emptied.
    await user.click(button(new RegExp(ACCOUNT_A)));
    await user.click(button('＋ Add account'));
    expect(emailField().value).toBe('');
    expect(passwordField().value).toBe('');
    expect(linkTexts(container)).toEqual(['Create account', 'Forgot password?', 'Cancel']);
    await user.click(button('Cancel'));
    expect(container.querySelector('.topbar')).not.toBeNull();
  });

  it('shows a failure text unchanged and keeps the fields', async () => {
    const { container, user } = await signInForm({ sign_in: () => Promise.reject('Invalid login credentials') });
    await fillForm(user, 'a@x.io', 'wrong');
    await user.click(button('Sign in'));
    await flush();
    expect(container.querySelector('.error').textContent).toBe('Invalid login credentials');
    expect(emailField().value).toBe('a@x.io');
    expect(passwordField().value).toBe('wrong');
    expect(button('Sign in').disabled).toBe(false);
  });

  it('reports a failing account refresh after a successful sign-in in the error line', async () => {
    let answers = 0;
    const { container, user } = await signInForm({
      auth_state: () => (answers++ === 0 ? signedOutState() : Promise.reject('could not read config.json')),
      sign_in: () => ACCOUNT_A,
    });
    await fillForm(user, 'a@x.io', 'pw');
    await user.click(button('Sign in'));
    await flush();
    expect(container.querySelector('.error').textContent).toBe('could not read config.json');
  });

  it('ignores a second submit while the first is in flight, with the working label', async () => {
    const reply = deferred();
    const { door, container, user } = await signInForm({ sign_in: () => reply.promise });
    await fillForm(user, 'a@x.io', 'pw');
    const form = container.querySelector('form.signin');
    fireEvent.submit(form);
    fireEvent.submit(form);
    await flush();
    const submit = container.querySelector('button[type=submit]');
    expect(submit.textContent).toBe('Working…');
    expect(submit.disabled).toBe(true);
    await user.click(button('Create account'));
    fireEvent.submit(form);
    await flush();
    expect(door.callsOf('sign_in')).toHaveLength(1);
    expect(door.callsOf('sign_up')).toHaveLength(0);
    reply.reject('Invalid login credentials');
    await flush();
    expect(container.querySelector('button[type=submit]').textContent).toBe('Create account');
    expect(container.querySelector('button[type=submit]').disabled).toBe(false);
  });

  it('signs up straight in when the service answers signed_in', async () => {
    const { door, container, user } = await signInForm({
      sign_up: () => {
        door.authState = signedInState(ACCOUNT_A);
        return 'signed_in';
      },
    });
    await user.click(button('Create account'));
    expect(container.querySelector('button[type=submit]').textContent).toBe('Create account');
    await fillForm(user, ACCOUNT_A, 'new-password');
    await user.click(container.querySelector('button[type=submit]'));
    await flush();
    expect(door.callsOf('sign_up')).toEqual([{ email: ACCOUNT_A, password: 'new-password', remember: true }]);
    expect(door.commandNames().slice(-2)).toEqual(['auth_state', 'get_manifest']);
    expect(container.querySelector('.topbar')).not.toBeNull();
  });

  it('asks to confirm the address after a sign-up that needs it, keeping the fields; a new sign-up clears it', async () => {
    let outcome = () => 'confirmation_sent';
    const { container, user } = await signInForm({ sign_up: () => outcome() });
    await user.click(button('Create account'));
    await fillForm(user, 'new@x.io', 'secret1');
    await user.click(container.querySelector('button[type=submit]'));
    await flush();
    expect(container.querySelector('.info').textContent)
      .toBe('Account created. Check your email to confirm it, then sign in.');
    expect(container.querySelector('button[type=submit]').textContent).toBe('Sign in');
    expect(emailField().value).toBe('new@x.io');
    expect(passwordField().value).toBe('secret1');

    // Moving between modes keeps the notice; only the next sign-up clears it.
    await user.click(button('Forgot password?'));
    expect(container.querySelector('.info')).not.toBeNull();
    await user.click(button('Create account'));
    outcome = () => Promise.reject('User already registered');
    await user.click(container.querySelector('button[type=submit]'));
    await flush();
    expect(container.querySelector('.info')).toBeNull();
    expect(container.querySelector('.error').textContent).toBe('User already registered');
  });

  it('requests a reset link by e-mail only, hiding and then restoring the password and remember fields', async () => {
    let outcome = () => Promise.reject('email rate limit exceeded');
    const { door, container, user } = await signInForm({ reset_password: () => outcome() });
    await fillForm(user, 'a@x.io', 'kept');
    await user.click(rememberBox());
    await user.click(button('Forgot password?'));
    expect(passwordField()).toBeNull();
    expect(rememberBox()).toBeNull();
    expect(linkTexts(container)).toEqual(['Sign in', 'Create account']);
    await user.click(button('Send reset link'));
    await flush();
    expect(container.querySelector('.error').textContent).toBe('email rate limit exceeded');

    outcome = () => null;
    await user.click(button('Send reset link'));
    await flush();
    expect(door.callsOf('reset_password')).toEqual([{ email: 'a@x.io' }, { email: 'a@x.io' }]);
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.info').textContent).toBe('If that email has an account, a reset link is on its way.');
    expect(passwordField().value).toBe('kept');
    expect(rememberBox().checked).toBe(false);
  });

  it('clears the error but not the info when switching modes', async () => {
    const { container, user } = await signInForm({
      reset_password: () => null,
      sign_in: () => Promise.reject('Invalid login credentials'),
    });
    await user.click(button('Forgot password?'));
    await user.click(button('Send reset link'));
    await flush();
    await user.click(container.querySelector('button[type=submit]'));
    await flush();
    expect(container.querySelector('.error')).not.toBeNull();
    await user.click(button('Create account'));
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.info')).not.toBeNull();
    expect(queryButton('Working…')).toBeNull();
  });
});
