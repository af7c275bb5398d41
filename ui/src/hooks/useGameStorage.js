// SPDX-License-Identifier: MIT
// Where the game lives, what it takes and the room left on that disk (the game_storage answer): read each time the
// home screen comes up, and again when asked (after an install, a repair, a move and an uninstall). A failed read
// leaves the figures unknown, so nothing stale is shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge.js';

export function useGameStorage(shown) {
  const [storage, setStorage] = useState(null);
  // Only the newest read is shown: an older answer arriving late must not overwrite it.
  const lastAsked = useRef(0);

  const reload = useCallback(async () => {
    lastAsked.current += 1;
    const asked = lastAsked.current;
    let answer;
    try {
      answer = await invoke('game_storage', {});
    } catch {
      answer = null;
    }
    if (asked === lastAsked.current) setStorage(answer && typeof answer === 'object' ? answer : null);
  }, []);

  useEffect(() => {
    if (shown) reload();
  }, [shown, reload]);

  return { storage, reload };
}
