// SPDX-License-Identifier: MIT
// A stand-in for the door the launcher injects, recording every call. Commands answer from `handlers` (a value,
// a promise, or a thrown text as the native side fails with plain texts); events are pushed with emit().
import { vi } from 'vitest';

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const ACCOUNT_A = 'ana@example.com';
export const ACCOUNT_B = 'ben@example.com';

export function signedOutState(accounts = []) {
  return { email: null, accounts, installed_version: null, game_installed: false };
}

export function signedInState(email, { accounts, installed = false, version = null } = {}) {
  return {
    email,
    accounts: accounts ?? [{ email, remember: true, active: true, ready: true }],
    installed_version: version,
    game_installed: installed,
  };
}

export const GIB = 1073741824;
export const GAME_FOLDER = '/home/pilot/.local/share/com.brisvane.launcher';

export function installDoor({ authState = signedOutState(), manifest = { version: '1.3.0', sizeBytes: 2576980378 },
  handlers = {} } = {}) {
  const listeners = new Map();
  const door = {
    websiteBaseUrl: 'https://www.brisvane.example/get',
    authState,
    manifest,
    subscriptions: 0,
    // The game's side of the native state: where it lives, what it takes, the room on that disk, what
    // interrupted downloads left for the next install, what a check of its files finds, and the folder the
    // desktop's chooser answers (null: the player cancels).
    gameFolder: GAME_FOLDER,
    gameBytes: 4.2 * GIB,
    freeBytes: 120.5 * GIB,
    resumableBytes: 0,
    broken: [],
    folderChoice: null,
    handlers: {
      auth_state: () => door.authState,
      get_manifest: () => door.manifest,
      game_storage: () => ({
        folder: door.gameFolder,
        game_bytes: door.authState && door.authState.game_installed ? door.gameBytes : 0,
        free_bytes: door.freeBytes,
        resumable_bytes: door.resumableBytes,
      }),
      verify_game: () => ({ broken: [...door.broken] }),
      repair_game: () => {
        door.broken = [];
        return null;
      },
      uninstall_game: () => {
        door.authState = { ...door.authState, game_installed: false, installed_version: null };
        door.freeBytes += door.gameBytes;
        return null;
      },
      move_game: ({ folder }) => {
        door.gameFolder = folder;
        return null;
      },
      choose_game_folder: () => door.folderChoice,
      open_game_folder: () => null,
      open_log_folder: () => null,
      ...handlers,
    },
    invoke: vi.fn(async (name, args) => {
      const handler = door.handlers[name];
      if (!handler) throw `unknown command ${name}`;
      return handler(args);
    }),
    listen: vi.fn((event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      // A wrapper per subscription, so subscribing the same function twice counts twice, as a real door does.
      const entry = (payload) => handler(payload);
      listeners.get(event).add(entry);
      door.subscriptions += 1;
      return () => listeners.get(event).delete(entry);
    }),
    listenerCount(event) {
      return listeners.has(event) ? listeners.get(event).size : 0;
    },
    emit(event, payload) {
      for (const entry of [...(listeners.get(event) ?? [])]) entry(payload);
    },
    checkUpdate: vi.fn(async () => null),
    downloadAndInstall: vi.fn(async () => null),
    relaunch: vi.fn(async () => null),
    exit: vi.fn(async () => null),
    openUrl: vi.fn(async () => null),
    // The names of the commands called so far, in order. The disk-use read that follows every new account state
    // on the home screen is left out unless asked for (callsOf('game_storage') counts it), so that a sequence
    // reads as the action's own commands.
    commandNames({ withStorage = false } = {}) {
      return door.invoke.mock.calls.map(([name]) => name).filter((name) => withStorage || name !== 'game_storage');
    },
    callsOf(name) {
      return door.invoke.mock.calls.filter(([n]) => n === name).map(([, args]) => args);
    },
  };
  window.__BRISVANE__ = door;
  return door;
}
