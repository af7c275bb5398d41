// SPDX-License-Identifier: MIT
import { describe, expect, it, vi } from 'vitest';
import { checkUpdate, downloadAndInstall, invoke, listen, openUrl, relaunch, websiteBaseUrl } from '../src/bridge.js';
import { deferred, installDoor } from './fakeDoor.js';

describe('bridge', () => {
  it('hands calls to the door unchanged and passes results and failure texts back', async () => {
    const door = installDoor({ handlers: { sign_in: ({ email }) => email, launch_game: () => Promise.reject('no game') } });
    await expect(invoke('sign_in', { email: 'a@x.io', password: 'p', remember: true })).resolves.toBe('a@x.io');
    expect(door.invoke).toHaveBeenCalledWith('sign_in', { email: 'a@x.io', password: 'p', remember: true });
    await expect(invoke('launch_game')).rejects.toBe('no game');
    expect(door.invoke).toHaveBeenLastCalledWith('launch_game', {});

    const seen = [];
    const stop = listen('install-progress', (p) => seen.push(p));
    door.emit('install-progress', { phase: 'download', downloaded: 1, total: 2 });
    stop();
    door.emit('install-progress', { phase: 'done', downloaded: 2, total: 2 });
    expect(seen).toEqual([{ phase: 'download', downloaded: 1, total: 2 }]);

    door.checkUpdate.mockResolvedValueOnce({ version: '1.2.0' });
    await expect(checkUpdate()).resolves.toEqual({ version: '1.2.0' });
    await relaunch();
    expect(door.relaunch).toHaveBeenCalledTimes(1);
    await openUrl('https://www.brisvane.example/');
    expect(door.openUrl).toHaveBeenCalledWith('https://www.brisvane.example/');
    expect(websiteBaseUrl()).toBe('https://www.brisvane.example/get');
  });

  it('subscribes to download events only while the download runs, on failure too', async () => {
    const door = installDoor();
    for (const outcome of ['resolve', 'reject']) {
      const run = deferred();
      door.downloadAndInstall.mockReturnValueOnce(run.promise);
      const onEvent = vi.fn();
      const done = downloadAndInstall(onEvent);
      door.emit('updater-download', { event: 'Started', data: { contentLength: 10 } });
      door.emit('updater-download', { event: 'Progress', data: { chunkLength: 10 } });
      expect(door.listenerCount('updater-download')).toBe(1);
      if (outcome === 'resolve') {
        run.resolve(null);
        await expect(done).resolves.toBeNull();
      } else {
        run.reject('bad signature');
        await expect(done).rejects.toBe('bad signature');
      }
      expect(door.listenerCount('updater-download')).toBe(0);
      door.emit('updater-download', { event: 'Finished' });
      expect(onEvent.mock.calls.map(([ev]) => ev.event)).toEqual(['Started', 'Progress']);
    }
  });

  it('fails with a page error, not a crash, when no host injected the door', async () => {
    delete window.__BRISVANE__;
    await expect(invoke('auth_state')).rejects.toThrow('the launcher bridge is not available');
    await expect(checkUpdate()).rejects.toBeInstanceOf(Error);
    await expect(downloadAndInstall(() => {})).rejects.toBeInstanceOf(Error);
    expect(websiteBaseUrl()).toBe('');
  });
});
