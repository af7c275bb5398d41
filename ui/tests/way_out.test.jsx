// SPDX-License-Identifier: MIT
// Beside the error line (which keeps the native text as it comes): a sentence a player understands for what
// went wrong (no servers, a broken line, a busy server, a wrong file, a full disk, a damaged download), and
// "Try again" where trying again makes sense.
import { screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ACCOUNT_A, ACCOUNT_B, deferred, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { button, flush, queryButton, renderPage, started } from './page.jsx';

const OFFLINE_SENTENCE = "Can't reach the Brisvane servers. Check your connection.";
const DISK_FULL_SENTENCE = 'The disk is full. Free some room on it, then try again.';
const unreachable = (host) => `error sending request for url (https://${host}.brisvane.example/x)`;
const errorLine = (container) => container.querySelector('.error')?.textContent ?? null;
const sentence = (container) => container.querySelector('.way-out-text')?.textContent ?? null;

async function pageWith(authState, handlers) {
  const door = installDoor({ authState, handlers });
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

describe('errors with a way out', () => {
  it('a manifest that cannot be fetched: plain words and Try again until it arrives', async () => {
    let manifest = () => Promise.reject(unreachable('api'));
    const { door, container, user } = await pageWith(
      signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }),
      { get_manifest: () => manifest() },
    );
    expect(errorLine(container)).toBe(unreachable('api'));
    expect(sentence(container)).toBe(OFFLINE_SENTENCE);
    expect(container.querySelector('.topbar-version').textContent).toBe('Checking… · installed 1.2.0');

    // Still unreachable: the same words again.
    await user.click(button('Try again'));
    await flush();
    expect(door.callsOf('get_manifest')).toHaveLength(2);
    expect(errorLine(container)).toBe(unreachable('api'));
    expect(sentence(container)).toBe(OFFLINE_SENTENCE);

    manifest = () => ({ version: '1.3.0', sizeBytes: 10 });
    await user.click(button('Try again'));
    await flush();
    expect(door.callsOf('get_manifest')).toHaveLength(3);
    expect(errorLine(container)).toBeNull();
    expect(container.querySelector('.way-out')).toBeNull();
    expect(container.querySelector('.topbar-version').textContent).toBe('Latest 1.3.0 · installed 1.2.0');
  });

  it('a manifest the server refuses gets Try again but no words about the connection; Play still works', async () => {
    const { door, container, user } = await pageWith(signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }), {
      get_manifest: () => Promise.reject('Could not reach the update server.'),
      launch_game: () => null,
    });
    expect(errorLine(container)).toBe('Could not reach the update server.');
    expect(sentence(container)).toBeNull();
    expect(queryButton('Try again')).not.toBeNull();
    await user.click(button('▶ Play'));
    await flush();
    expect(door.callsOf('launch_game')).toEqual([{}]);
  });

  it('a sign-in that cannot reach the servers is tried again with the same fields; a refusal is not', async () => {
    const answers = [Promise.reject(unreachable('auth')), Promise.reject('Invalid login credentials')];
    answers.forEach((answer) => answer.catch(() => {}));
    const { door, container, user } = await pageWith(signedOutState(), { sign_in: () => answers.shift() });
    await user.type(screen.getByLabelText('Email'), ACCOUNT_B);
    await user.type(screen.getByLabelText('Password'), 'hunter22');
    await user.click(button('Sign in'));
    await flush();
    expect(errorLine(container)).toBe(unreachable('auth'));
    expect(sentence(container)).toBe(OFFLINE_SENTENCE);

    await user.click(button('Try again'));
    await flush();
    expect(door.callsOf('sign_in')).toEqual([
      { email: ACCOUNT_B, password: 'hunter22', remember: true },
      { email: ACCOUNT_B, password: 'hunter22', remember: true },
    ]);
    expect(errorLine(container)).toBe('Invalid login credentials');
    expect(container.querySelector('.way-out')).toBeNull();
  });

  it('a roster account that cannot reach the servers is entered again by Try again', async () => {
    const saved = { email: ACCOUNT_A, remember: true, active: false, ready: true };
    let answer = () => Promise.reject(unreachable('auth'));
    const { door, container, user } = await pageWith(signedOutState([saved]), {
      switch_account: (args) => answer(args),
    });
    await user.click(button(new RegExp(`^${ACCOUNT_A}`)));
    await flush();
    expect(sentence(container)).toBe(OFFLINE_SENTENCE);
    answer = ({ email }) => {
      door.authState = signedInState(email);
      return email;
    };
    await user.click(button('Try again'));
    await flush();
    expect(door.callsOf('switch_account')).toEqual([
      { email: ACCOUNT_A, password: null },
      { email: ACCOUNT_A, password: null },
    ]);
    expect(container.querySelector('.topbar')).not.toBeNull();
  });

  it('a failed install offers Try again, with plain words for what stopped it', async () => {
    const runs = [];
    const { door, container, user } = await pageWith(signedInState(ACCOUNT_A), {
      install_update: () => {
        const run = deferred();
        runs.push(run);
        return run.promise;
      },
    });
    await user.click(container.querySelector('.actions button'));
    runs[0].reject('No space left on device (os error 28)');
    await flush();
    expect(errorLine(container)).toBe('No space left on device (os error 28)');
    expect(sentence(container)).toBe(DISK_FULL_SENTENCE);

    await user.click(button('Try again'));
    await flush();
    expect(door.callsOf('install_update')).toHaveLength(2);
    // While the second run goes, the old error and its way out are gone.
    expect(container.querySelector('.way-out')).toBeNull();
    expect(errorLine(container)).toBeNull();
    runs[1].reject(unreachable('cdn'));
    await flush();
    expect(errorLine(container)).toBe(unreachable('cdn'));
    expect(sentence(container)).toBe(OFFLINE_SENTENCE);
    expect(button('Try again').disabled).toBe(false);
  });

  it('a failed repair shows the native text with plain words beside it, and Try again repairs again', async () => {
    const runs = [];
    const { door, container, user } = await pageWith(signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' }), {
      verify_game: () => ({ broken: ['content/terrain.pak'] }),
      repair_game: () => {
        runs.push(deferred());
        return runs.at(-1).promise;
      },
    });
    await user.click(button('Game menu'));
    await user.click(button('Verify and repair'));
    await flush();
    await user.click(button('Repair'));
    const failures = [
      ['download interrupted: request or response body error',
        'The connection broke off during the download. Check your connection; trying again goes on where it stopped.'],
      ['download failed: HTTP status 503 for url (https://cdn.brisvane.example/terrain.pak)',
        'The Brisvane servers are busy right now. Try again in a few minutes.'],
      ['No space left on device (os error 28)', DISK_FULL_SENTENCE],
    ];
    for (const [index, [text, words]] of failures.entries()) {
      runs[index].reject(text);
      await flush();
      expect(errorLine(container)).toBe(text);
      expect(sentence(container)).toBe(words);
      await user.click(button('Try again'));
      await flush();
      expect(door.callsOf('repair_game')).toHaveLength(index + 2);
      expect(container.querySelector('.way-out')).toBeNull();
    }
    runs.at(-1).resolve(null);
    await flush();
    expect(errorLine(container)).toBeNull();
    expect(screen.getAllByRole('status').map((s) => s.textContent))
      .toContain('The game is repaired: every file is whole again.');
  });
});
