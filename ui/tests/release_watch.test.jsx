// SPDX-License-Identifier: MIT
// New releases are noticed while the home screen stays open: on the window's return to the front (at most every
// few minutes) and every half hour, quietly.
import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCOUNT_A, installDoor, signedInState, signedOutState } from './fakeDoor.js';
import { flush, renderPage, started } from './page.jsx';
import { FOCUS_READ_GAP_MS, PERIODIC_READ_MS } from '../src/hooks/useReleaseWatch.js';

const MINUTE = 60 * 1000;
const versionText = (container) => container.querySelector('.topbar-version').textContent;
const mainAction = (container) => container.querySelector('.actions button');

async function homeAt(version = '1.3.0') {
  const door = installDoor({
    authState: signedInState(ACCOUNT_A, { installed: true, version }),
    manifest: { version, sizeBytes: 10 },
  });
  const page = renderPage();
  await started(door);
  await flush();
  return { door, ...page };
}

const backToFront = async () => {
  await act(async () => {
    window.dispatchEvent(new Event('focus'));
  });
  await flush();
};
const wait = async (ms) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
};

describe('new releases noticed while the launcher is open', () => {
  beforeEach(() => {
    // Only the clock and the intervals are faked; the page's promises and the test helpers keep real timeouts.
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('reads the manifest when the window comes back to the front, at most every few minutes', async () => {
    const { door, container } = await homeAt('1.3.0');
    expect(door.callsOf('get_manifest')).toHaveLength(1);
    expect(mainAction(container).textContent).toBe('▶ Play');
    door.manifest = { version: '1.4.0', sizeBytes: 10, patchNotes: 'Night flights.' };

    // Just after the home screen fetched it, the return to the front asks for nothing.
    await wait(FOCUS_READ_GAP_MS - MINUTE);
    await backToFront();
    expect(door.callsOf('get_manifest')).toHaveLength(1);

    await wait(MINUTE);
    await backToFront();
    expect(door.callsOf('get_manifest')).toHaveLength(2);
    expect(versionText(container)).toBe('Latest 1.4.0 · installed 1.3.0');
    expect(mainAction(container).textContent).toBe('Update');

    // Right after that read, another return to the front waits again.
    await backToFront();
    expect(door.callsOf('get_manifest')).toHaveLength(2);
  });

  it('reads it every half hour while the window stays open, and only on the home screen', async () => {
    const { door, container } = await homeAt('1.3.0');
    door.manifest = { version: '1.4.0', sizeBytes: 10 };
    await wait(PERIODIC_READ_MS - MINUTE);
    expect(door.callsOf('get_manifest')).toHaveLength(1);
    await wait(MINUTE);
    expect(door.callsOf('get_manifest')).toHaveLength(2);
    expect(versionText(container)).toBe('Latest 1.4.0 · installed 1.3.0');

    // Signed out: nothing is read any more.
    door.handlers.sign_out = () => {
      door.authState = signedOutState();
      return null;
    };
    await act(async () => {
      container.querySelector('.acct-btn').click();
    });
    await act(async () => {
      [...container.querySelectorAll('.acct-menu-item')].find((b) => b.textContent === 'Sign out').click();
    });
    await flush();
    expect(container.querySelector('.topbar')).toBeNull();
    await wait(PERIODIC_READ_MS * 2);
    await backToFront();
    expect(door.callsOf('get_manifest')).toHaveLength(2);
  });

  it('says nothing when a quiet read fails', async () => {
    const { door, container } = await homeAt('1.3.0');
    door.handlers.get_manifest = () => Promise.reject('error sending request for url (https://api.example/manifest)');
    await wait(PERIODIC_READ_MS);
    expect(door.callsOf('get_manifest')).toHaveLength(2);
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.way-out')).toBeNull();
    expect(versionText(container)).toBe('Latest 1.3.0 · installed 1.3.0');
  });

  it('keeps the start\'s manifest failure through failing quiet reads and drops it once one succeeds', async () => {
    const offline = 'error sending request for url (https://api.example/manifest)';
    const door = installDoor({
      authState: signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' }),
      handlers: { get_manifest: () => Promise.reject(offline) },
    });
    const { container } = renderPage();
    await started(door);
    await flush();
    expect(container.querySelector('.error').textContent).toBe(offline);
    expect(versionText(container)).toBe('Checking… · installed 1.3.0');

    await wait(PERIODIC_READ_MS);
    expect(door.callsOf('get_manifest')).toHaveLength(2);
    expect(container.querySelector('.error').textContent).toBe(offline);

    door.handlers.get_manifest = () => ({ version: '1.4.0', sizeBytes: 10 });
    await wait(PERIODIC_READ_MS);
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.way-out')).toBeNull();
    expect(versionText(container)).toBe('Latest 1.4.0 · installed 1.3.0');
  });
});
