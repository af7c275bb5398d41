// SPDX-License-Identifier: MIT
import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatTimeLeft, paceTracker } from '../src/installPace.js';
import { ACCOUNT_A, deferred, installDoor, signedInState } from './fakeDoor.js';
import { button, flush, queryButton, renderPage, started } from './page.jsx';

const MIB = 1024 * 1024;

async function installing({ installed = false, resumableBytes = 0 } = {}) {
  const runs = [];
  const door = installDoor({
    authState: signedInState(ACCOUNT_A, installed ? { installed: true, version: '1.2.0' } : {}),
    handlers: {
      install_update: () => {
        runs.push(deferred());
        return runs.at(-1).promise;
      },
      pause_install: () => null,
    },
  });
  door.resumableBytes = resumableBytes;
  const page = renderPage();
  await started(door);
  await flush();
  return { door, runs, ...page };
}

const mainAction = (container) => container.querySelector('.actions button');
const paceLine = (container) => container.querySelector('.progress-pace')?.textContent ?? null;

describe('pause and resume', () => {
  afterEach(() => vi.restoreAllMocks());

  it('pauses from the keyboard without an error line, then offers Resume until an install completes', async () => {
    const { door, runs, container, user } = await installing({ installed: true });
    expect(queryButton('Pause')).toBeNull();
    await user.click(mainAction(container));
    door.emit('install-progress', { phase: 'content', downloaded: 3 * MIB, total: 10 * MIB });
    await flush();

    // The Pause button under the bar is in the tab order.
    for (let i = 0; i < 10 && document.activeElement !== button('Pause'); i += 1) await user.tab();
    expect(document.activeElement).toBe(button('Pause'));
    await user.keyboard('{Enter}');
    expect(door.callsOf('pause_install')).toEqual([{}]);
    runs[0].reject('Install paused.');
    await flush();
    expect(container.querySelector('.error')).toBeNull();
    expect(container.querySelector('.progress')).toBeNull();
    expect(queryButton('Pause')).toBeNull();
    expect(mainAction(container).textContent).toBe('Resume');
    // The focus left with the Pause button lands on the main action, ready to resume.
    expect(document.activeElement).toBe(mainAction(container));

    // A resumed run that fails otherwise shows its error and still offers to resume.
    await user.click(mainAction(container));
    runs[1].reject('download interrupted: request or response body error');
    await flush();
    expect(container.querySelector('.error').textContent).toBe('download interrupted: request or response body error');
    expect(mainAction(container).textContent).toBe('Resume');

    door.authState = signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' });
    await user.click(mainAction(container));
    runs[2].resolve('1.3.0');
    await flush();
    expect(mainAction(container).textContent).toBe('▶ Play');
    expect(door.callsOf('install_update')).toHaveLength(3);
  });

  it('offers Resume from the start when an earlier launcher left a download to go on from', async () => {
    for (const installed of [false, true]) {
      const { door, runs, container, user, unmount } = await installing({ installed, resumableBytes: 300 * MIB });
      expect(mainAction(container).textContent).toBe('Resume');

      await user.click(mainAction(container));
      door.resumableBytes = 0;
      door.authState = signedInState(ACCOUNT_A, { installed: true, version: '1.3.0' });
      runs[0].resolve('1.3.0');
      await flush();
      expect(mainAction(container).textContent).toBe('▶ Play');
      unmount();
    }
  });

  it('offers Resume after a run that failed once part of the download was kept', async () => {
    const { door, runs, container, user } = await installing();
    expect(mainAction(container).textContent).toBe('Install · 2.4 GB');
    await user.click(mainAction(container));
    door.resumableBytes = 100 * MIB;
    runs[0].reject('download interrupted: request or response body error');
    await flush();
    expect(container.querySelector('.error').textContent).toBe('download interrupted: request or response body error');
    expect(mainAction(container).textContent).toBe('Resume');
  });

  it('shows the speed and time left once a few seconds of a download are seen, the retry wait, and nothing while installing', async () => {
    let now = 0;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    const { door, container, user } = await installing();
    await user.click(mainAction(container));
    const steps = [
      [0, { phase: 'download', downloaded: 0, total: 150 * MIB }, ''],
      [1000, { phase: 'download', downloaded: 10 * MIB, total: 150 * MIB }, ''],
      [2000, { phase: 'download', downloaded: 20 * MIB, total: 150 * MIB }, ''],
      [3000, { phase: 'download', downloaded: 30 * MIB, total: 150 * MIB }, '10.0 MB/s · about 12 s left'],
      [3500, { phase: 'download', downloaded: 30 * MIB, total: 150 * MIB, retry_in: 4 }, 'Connection lost. Trying again in 4 s…'],
      [8000, { phase: 'download', downloaded: 30 * MIB, total: 150 * MIB }, ''],
      [9000, { phase: 'install', downloaded: 0, total: 0 }, ''],
    ];
    for (const [time, event, line] of steps) {
      now = time;
      door.emit('install-progress', event);
      await flush();
      expect(paceLine(container)).toBe(line);
      // The progress label itself never changes for it.
      expect(container.querySelector('.progress-label').textContent).not.toContain('MB/s');
    }
  });
});

describe('a pause that cannot stop the run at once', () => {
  const WAITS = 'The old version was removed to make room, so the new one is put in place first. The install pauses right after.';
  const endings = [
    ['pauses right after the new version is in place', (run) => run.reject('Install paused.'), 'Resume'],
    ['ends with the install complete', (run) => run.resolve('1.3.0'), '▶ Play'],
  ];
  for (const [name, end, after] of endings) {
    it(`says so under the bar, with Pause pressed, until the run ${name}`, async () => {
      const runs = [];
      const door = installDoor({
        authState: signedInState(ACCOUNT_A, { installed: true, version: '1.2.0' }),
        handlers: {
          install_update: () => {
            runs.push(deferred());
            return runs.at(-1).promise;
          },
          pause_install: () => WAITS,
        },
      });
      const { container, user } = renderPage();
      await started(door);
      await flush();
      await user.click(mainAction(container));
      door.emit('install-progress', { phase: 'install', downloaded: 0, total: 0 });
      await flush();
      button('Pause').focus();
      await user.keyboard('{Enter}');
      await flush();
      const line = container.querySelector('.progress-pace');
      expect(line.getAttribute('aria-live')).toBe('polite');
      expect(line.textContent).toBe(WAITS);
      // Pressed and not to be pressed again, yet it keeps the focus so the keyboard user is not thrown out.
      expect(button('Pause').getAttribute('aria-pressed')).toBe('true');
      expect(button('Pause').getAttribute('aria-disabled')).toBe('true');
      expect(document.activeElement).toBe(button('Pause'));
      await user.click(button('Pause'));
      expect(door.callsOf('pause_install')).toEqual([{}]);
      // Further progress of the run leaves the notice where it is.
      door.emit('install-progress', { phase: 'install', downloaded: 0, total: 0 });
      await flush();
      expect(container.querySelector('.progress-pace').textContent).toBe(WAITS);

      door.authState = signedInState(ACCOUNT_A, { installed: true, version: after === 'Resume' ? '1.2.0' : '1.3.0' });
      end(runs[0]);
      await flush();
      expect(mainAction(container).textContent).toBe(after);
      expect(container.textContent).not.toContain(WAITS);
      expect(container.querySelector('.error')).toBeNull();
      if (after !== 'Resume') return;
      // The next run starts with a Pause that can be pressed.
      door.handlers.pause_install = () => null;
      await user.click(mainAction(container));
      door.emit('install-progress', { phase: 'content', downloaded: 1, total: 10 });
      await flush();
      expect(button('Pause').getAttribute('aria-pressed')).toBe('false');
      expect(button('Pause').getAttribute('aria-disabled')).toBeNull();
      expect(container.querySelector('.progress-pace').textContent).toBe('');
    });
  }
});

describe('pace line', () => {
  it('smooths the speed, starts over with each file and words long waits in minutes and hours', () => {
    const next = paceTracker();
    const at = (time, downloaded, total = 2000 * MIB, phase = 'content') => next({ phase, downloaded, total }, time);
    expect(at(0, 0)).toBeNull();
    // The first count after the file began only sets where the speed is measured from.
    expect(at(500, 5 * MIB)).toBeNull();
    expect(at(1000, 10 * MIB)).toBeNull();
    // A burst moves the smoothed speed only part of the way: 10 MiB/s, then 30% towards 40 MiB/s.
    expect(at(2000, 50 * MIB)).toBeNull();
    expect(at(3000, 60 * MIB)).toBe('16.3 MB/s · about 2 min left');
    // A smaller count is the next file: watched from zero again.
    expect(at(4000, 0, 10 * MIB)).toBeNull();
    expect(at(5000, 1 * MIB, 10 * MIB)).toBeNull();
    expect(at(7000, 3 * MIB, 10 * MIB)).toBe('1.0 MB/s · about 7 s left');
    expect(formatTimeLeft(59.4)).toBe('about 59 s left');
    expect(formatTimeLeft(150)).toBe('about 3 min left');
    expect(formatTimeLeft(3 * 3600)).toBe('about 3 h left');
  });

  it('counts the whole run when the events say where it stands, across files and phases', () => {
    const next = paceTracker();
    const at = (time, phase, downloaded, runDone) =>
      next({ phase, downloaded, total: 10 * MIB, run_done: runDone, run_total: 40 * MIB }, time);
    expect(at(0, 'download', 0, 0)).toBeNull();
    expect(at(1000, 'download', 2 * MIB, 2 * MIB)).toBeNull();
    expect(at(3000, 'download', 6 * MIB, 6 * MIB)).toBe('2.0 MB/s · about 17 s left');
    // The next file starts its own count at zero; the run's goes on, and so does the line. What the run's count
    // gained at the file's start is not taken for speed: nothing says it came over the line.
    expect(at(4000, 'content', 0, 10 * MIB)).toBe('2.0 MB/s · about 15 s left');
    // A check of what is already on the disk fetches nothing: no speed while it runs, and the next download's
    // pace starts afresh.
    expect(at(5000, 'check', 64 * MIB, 10 * MIB)).toBeNull();
    expect(at(6000, 'check', 128 * MIB, 10 * MIB)).toBeNull();
    expect(at(7000, 'content', 0, 10 * MIB)).toBeNull();
  });
});

describe('pace line over bytes that were already there', () => {
  const file = (downloaded, total = 100 * MIB, phase = 'content') => ({ phase, downloaded, total });
  const inRun = (phase, downloaded, runDone, fileIndex) => ({
    phase, downloaded, total: 100 * MIB, file_index: fileIndex, file_count: 2, run_done: runDone, run_total: 200 * MIB,
  });
  const cases = [
    ['a file continued from an earlier run: its first count holds what was on the disk', [
      [0, file(0), null],
      [200, file(60 * MIB), null],
      [1200, file(62 * MIB), null],
      [2200, file(64 * MIB), null],
      [3200, file(66 * MIB), '2.0 MB/s · about 17 s left'],
    ]],
    ['the whole run, where the next file is continued and its position told at once', [
      [0, inRun('download', 0, 0, 1), null],
      [1000, inRun('download', 10 * MIB, 10 * MIB, 1), null],
      [2000, inRun('download', 20 * MIB, 20 * MIB, 1), null],
      [3000, inRun('download', 30 * MIB, 30 * MIB, 1), '10.0 MB/s · about 17 s left'],
      [10000, inRun('download', 100 * MIB, 100 * MIB, 1), '10.0 MB/s · about 10 s left'],
      [10000, inRun('content', 0, 100 * MIB, 2), '10.0 MB/s · about 10 s left'],
      [10010, inRun('content', 80 * MIB, 180 * MIB, 2), '10.0 MB/s · about 2 s left'],
      [11010, inRun('content', 90 * MIB, 190 * MIB, 2), '10.0 MB/s · about 1 s left'],
    ]],
    ['a retry that goes on where the file stood', [
      [0, file(0), null],
      [1000, file(10 * MIB), null],
      [2000, file(20 * MIB), null],
      [3000, file(30 * MIB), '10.0 MB/s · about 7 s left'],
      [3500, { ...file(30 * MIB), retry_in: 2 }, 'Connection lost. Trying again in 2 s…'],
      [6000, file(35 * MIB), null],
      [7000, file(40 * MIB), null],
      [8000, file(45 * MIB), null],
      [9000, file(50 * MIB), '5.0 MB/s · about 10 s left'],
    ]],
  ];
  it.each(cases)('%s', (_name, steps) => {
    const next = paceTracker();
    const seen = steps.map(([time, event]) => next(event, time));
    expect(seen).toEqual(steps.map(([, , line]) => line));
  });
});
