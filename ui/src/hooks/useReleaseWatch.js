// SPDX-License-Identifier: MIT
// Notices a new release while the launcher stays open: the manifest is read again when the window comes back to
// the front (at most once every few minutes) and every half hour, for as long as the home screen is shown.
import { useEffect, useRef } from 'react';

// The shortest time between two reads that the window's return to the front may cause.
export const FOCUS_READ_GAP_MS = 3 * 60 * 1000;
// How often the manifest is read while the window is left open.
export const PERIODIC_READ_MS = 30 * 60 * 1000;

// While `active`, calls `readQuietly` on focus (unless a read happened within the gap) and on the half hour.
// Becoming active counts as a read, since the home screen has just fetched the manifest itself.
export function useReleaseWatch(active, readQuietly) {
  const read = useRef(readQuietly);
  read.current = readQuietly;

  useEffect(() => {
    if (!active) return undefined;
    let lastRead = Date.now();
    const readNow = () => {
      lastRead = Date.now();
      read.current();
    };
    const onFront = () => {
      if (document.visibilityState === 'hidden') return;
      if (Date.now() - lastRead >= FOCUS_READ_GAP_MS) readNow();
    };
    const timer = setInterval(readNow, PERIODIC_READ_MS);
    window.addEventListener('focus', onFront);
    document.addEventListener('visibilitychange', onFront);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFront);
      document.removeEventListener('visibilitychange', onFront);
    };
  }, [active]);
}
