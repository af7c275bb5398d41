// SPDX-License-Identifier: MIT
import { useRef, useState } from 'react';
import { invoke } from './bridge.js';

// The text a paused install_update fails with.
export const PAUSED = 'Install paused.';

// Whether the last install run was paused (the main action then offers to resume), asking the running one to
// pause, and what the native side said when the run cannot stop at once (`waiting`: its text, shown until the run
// ends; null otherwise).
export function useInstallPause() {
  const [paused, setPaused] = useState(false);
  const [waiting, setWaiting] = useState(null);
  // Read at the moment of a press, so a second press while the first is answered asks nothing more.
  const asked = useRef(false);
  return {
    paused,
    waiting,
    // pause_install answers null when the run stops at once, or a text that says why it stops only a little
    // later. Should the call itself fail, the run simply goes on and the button stays for another try.
    request: async () => {
      if (asked.current) return;
      asked.current = true;
      let answer;
      try {
        answer = await invoke('pause_install', {});
      } catch {
        asked.current = false;
        return;
      }
      if (typeof answer === 'string' && answer !== '') setWaiting(answer);
    },
    stopped: () => setPaused(true),
    completed: () => setPaused(false),
    // The run is over, however it ended: the next one starts with a Pause that can be pressed.
    ended: () => {
      asked.current = false;
      setWaiting(null);
    },
  };
}

// Whether the main action goes on from where downloads stopped: after a pause in this session, or when an earlier
// run (a closed window, a lost connection) left downloads to go on from, as the game_storage answer counts them.
export function offersResume(paused, storage) {
  return paused || Boolean(storage && storage.resumable_bytes > 0);
}
