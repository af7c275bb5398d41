// SPDX-License-Identifier: MIT
import { useState } from 'react';
import { invoke } from './bridge.js';

// The text a paused install_update fails with.
export const PAUSED = 'Install paused.';

// Whether the last install run was paused (the main action then offers to resume), and asking the running one to
// pause.
export function useInstallPause() {
  const [paused, setPaused] = useState(false);
  return {
    paused,
    // Should the call itself fail, the run simply goes on and the button stays for another try.
    request: () => invoke('pause_install', {}).catch(() => {}),
    stopped: () => setPaused(true),
    completed: () => setPaused(false),
  };
}

// Whether the main action goes on from where downloads stopped: after a pause in this session, or when an earlier
// run (a closed window, a lost connection) left downloads to go on from, as the game_storage answer counts them.
export function offersResume(paused, storage) {
  return paused || Boolean(storage && storage.resumable_bytes > 0);
}
