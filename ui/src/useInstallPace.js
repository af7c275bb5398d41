// SPDX-License-Identifier: MIT
import { useEffect, useState } from 'react';
import { paceTracker } from './installPace.js';

// The speed and time-left line of the running install (null when there is none to show), following the latest
// progress event the page holds (null between runs).
export function useInstallPace(progress) {
  const [next] = useState(() => paceTracker());
  const [line, setLine] = useState(null);
  useEffect(() => {
    setLine(next(progress, Date.now()));
  }, [progress, next]);
  return line;
}
