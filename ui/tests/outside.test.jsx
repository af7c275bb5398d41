// SPDX-License-Identifier: MIT
import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PageRoot } from '../src/PageRoot.jsx';
import { installDoor, signedOutState } from './fakeDoor.js';
import { flush } from './page.jsx';

describe('the page outside the launcher', () => {
  it('says where it runs instead of drawing nothing when no launcher door is there', async () => {
    render(<PageRoot />);
    await flush();
    expect(screen.getByRole('main').textContent)
      .toContain('This page runs inside the Brisvane launcher. Open the launcher to play.');
    expect(screen.getByRole('heading', { level: 1, name: 'Brisvane Simulator' })).toBeTruthy();
  });

  it('is the launcher page when the door is there', async () => {
    const door = installDoor({ authState: signedOutState() });
    render(<PageRoot />);
    await flush();
    expect(door.commandNames()).toEqual(['auth_state']);
    expect(screen.getByLabelText('Email')).toBeTruthy();
  });
});
