// SPDX-License-Identifier: MIT
// Renders the page the way main.jsx does (under StrictMode) against the fake door on window.
import { StrictMode } from 'react';
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { expect } from 'vitest';
import { LauncherPage } from '../src/LauncherPage.jsx';

export function renderPage({ strict = true } = {}) {
  const user = userEvent.setup();
  const utils = render(strict ? <StrictMode><LauncherPage /></StrictMode> : <LauncherPage />);
  return { user, ...utils };
}

// Lets every pending promise continuation and the re-renders they cause run.
export async function flush() {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {});
  }
}

// Waits until the start sequence has asked for the account state and the answer has been drawn.
export async function started(door) {
  await waitFor(() => expect(door.commandNames()).toContain('auth_state'));
  await flush();
}

export const byText = (text) => screen.queryByText(text);
export const button = (name) => screen.getByRole('button', { name });
export const queryButton = (name) => screen.queryByRole('button', { name });
