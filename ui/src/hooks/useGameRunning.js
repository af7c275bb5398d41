// SPDX-License-Identifier: MIT
// Knows whether the game this launcher started is still running, so the home screen can say so. After a start
// the native side is asked every few seconds until the game has ended.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge.js';

export const GAME_POLL_MS = 4000;

// Returns { running, pressedAgain, launched }: `launched()` after every successful launch_game; a launch while
// the game already ran started nothing, and `pressedAgain` says so until the game ends.
export function useGameRunning() {
  const [running, setRunning] = useState(false);
  const [pressedAgain, setPressedAgain] = useState(false);

  useEffect(() => {
    if (!running) return undefined;
    let live = true;
    const timer = setInterval(async () => {
      let still;
      try {
        still = await invoke('game_running', {});
      } catch {
        // A native side that cannot tell: stop claiming the game runs.
        still = false;
      }
      if (live && still !== true) {
        setRunning(false);
        setPressedAgain(false);
      }
    }, GAME_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [running]);

  return {
    running,
    pressedAgain,
    launched: () => {
      setPressedAgain(running);
      setRunning(true);
    },
  };
}
