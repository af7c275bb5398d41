// SPDX-License-Identifier: MIT
// The texts and figures of caring for the installed game: the progress of a check or a move, the disk-use line,
// what an install needs on the disk, and how a check's findings and an uninstall are put into words.
import { describe, expect, it } from 'vitest';
import {
  brokenSummary, diskWarning, installNeed, progressView, storageLine, uninstallSummary,
} from '../src/logic.js';

const GIB = 1073741824;
const MIB = 1048576;

describe('progress of a check and a move', () => {
  it.each([
    [{ phase: 'verify', downloaded: 0, total: 0 }, null, 'Checking files…'],
    [{ phase: 'verify', downloaded: 2 * GIB, total: 8 * GIB }, 25, 'Checking files… 25%'],
    [{ phase: 'verify', downloaded: 9, total: 8 }, 100, 'Checking files… 100%'],
    // An install checking the content it already has, before it decides what to fetch.
    [{ phase: 'check', downloaded: 3 * GIB, total: 4 * GIB }, 75, 'Checking the files already here… 75%'],
    [{ phase: 'move', downloaded: 0, total: 0 }, null, 'Moving the game…'],
    [{ phase: 'move', downloaded: 3 * MIB, total: 4 * MIB }, 75, 'Moving the game… 75%'],
    // A repair fetches with the install's own phases and labels.
    [{ phase: 'content', downloaded: 5, total: 10 }, 50, 'Downloading 50% · 0 MB / 0 MB'],
  ])('%o', (progress, percent, label) => {
    expect(progressView(progress)).toEqual({ percent, label });
  });
});

describe('the disk-use line', () => {
  const storage = (gameBytes, freeBytes) => ({ folder: '/games/brisvane', game_bytes: gameBytes, free_bytes: freeBytes });
  it.each([
    ['installed', storage(4.2 * GIB, 120.5 * GIB), true, 'The game takes 4.2 GB · 120.5 GB free on this disk'],
    ['installed, little room left', storage(4.2 * GIB, 300 * MIB), true, 'The game takes 4.2 GB · 300 MB free on this disk'],
    ['nothing installed: only the room', storage(0, 120.5 * GIB), false, '120.5 GB free on this disk'],
    ['not installed though bytes are reported', storage(7 * MIB, 120.5 * GIB), false, '120.5 GB free on this disk'],
    ['a full disk', storage(4.2 * GIB, 0), true, 'The game takes 4.2 GB · 0 MB free on this disk'],
    ['not known yet', null, true, null],
    ['an answer without figures', { folder: '/x' }, true, null],
    ['figures of the wrong type', { folder: '/x', game_bytes: '1', free_bytes: 2 }, true, null],
  ])('%s', (_name, given, installed, line) => {
    expect(storageLine(given, installed)).toBe(line);
  });
});

describe('what an install needs on the disk', () => {
  const release = { version: '1.3.0', sizeBytes: 2 * GIB, content: [{ name: 'a.pak', sizeBytes: GIB }, { name: 'b.pak', sizeBytes: GIB }] };
  it.each([
    ['a first install: the game and every content file', release, { installed: false, gameBytes: 0 }, 4 * GIB],
    ['a first install of a release without content', { sizeBytes: 2 * GIB }, { installed: false, gameBytes: 0 }, 2 * GIB],
    ['an update: only what the release adds to the installed game', release, { installed: true, gameBytes: 3 * GIB }, GIB],
    ['an update to a smaller release needs nothing more', release, { installed: true, gameBytes: 5 * GIB }, 0],
    ['sizes that are not numbers count as nothing', { sizeBytes: 'x', content: [{ sizeBytes: GIB }, null] }, { installed: false, gameBytes: 0 }, GIB],
    ['no manifest: nothing known', null, { installed: false, gameBytes: 0 }, 0],
  ])('%s', (_name, manifest, game, bytes) => {
    expect(installNeed(manifest, game)).toBe(bytes);
  });

  const authOf = (installed) => ({ email: 'a@x.io', accounts: [], game_installed: installed, installed_version: installed ? '1.2.0' : null });
  const room = (free, game = 0) => ({ folder: '/g', game_bytes: game, free_bytes: free });
  it.each([
    ['too little room for a first install', authOf(false), room(1.1 * GIB),
      'Not enough disk space: the game needs 4.0 GB, 1.1 GB is free.'],
    ['too little room for an update', authOf(true), room(512 * MIB, 3 * GIB),
      'Not enough disk space: the update needs 1.0 GB, 512 MB is free.'],
    ['exactly enough room', authOf(false), room(4 * GIB), null],
    ['the room is not known', authOf(false), null, null],
  ])('%s', (_name, authState, storage, text) => {
    const warning = diskWarning(release, authState, storage);
    expect(warning === null ? null : warning.text).toBe(text);
  });
});

describe('what a check found', () => {
  it.each([
    ['all whole', [], 'All game files are whole.'],
    ['one', ['content/terrain.pak'], '1 file is damaged or missing: content/terrain.pak.'],
    ['three, all named', ['game/bin/sim', 'game/lib/a.so', 'content/x.pak'],
      '3 files are damaged or missing: game/bin/sim, game/lib/a.so, content/x.pak.'],
    ['five, the first three named', ['game/a', 'game/b', 'game/c', 'content/d', 'content/e'],
      '5 files are damaged or missing: game/a, game/b, game/c and 2 more.'],
    ['four, the first three named', ['game/a', 'game/b', 'game/c', 'content/d'],
      '4 files are damaged or missing: game/a, game/b, game/c and 1 more.'],
  ])('%s', (_name, broken, text) => {
    expect(brokenSummary(broken)).toBe(text);
  });
});

describe('what an uninstall removes', () => {
  it.each([
    ['the folder and the room it frees', { folder: '/games/brisvane', game_bytes: 4.2 * GIB, free_bytes: GIB },
      'This removes the game and its content files from /games/brisvane and frees 4.2 GB. ' +
      'Your accounts stay signed in, and files you added to the content folder stay.'],
    ['the disk use is not known', null,
      'This removes the game and its content files. ' +
      'Your accounts stay signed in, and files you added to the content folder stay.'],
  ])('%s', (_name, storage, text) => {
    expect(uninstallSummary(storage)).toBe(text);
  });
});
