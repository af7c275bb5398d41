// SPDX-License-Identifier: MIT
import { useId } from 'react';

// Under the progress bar of a running install: the speed and time-left line (or the retry notice), announced
// politely, and the Pause button. Once a pause was asked for that the run cannot follow at once, the line says
// why (`waiting`) and the button stays pressed, kept in the tab order but asking nothing more.
export function PauseControl({ paceLine, waiting = null, onPause }) {
  const lineId = useId();
  return (
    <div className="pause-control">
      <p className="progress-pace" id={lineId} aria-live="polite">{waiting ?? paceLine ?? ''}</p>
      <button
        type="button"
        className="btn"
        aria-pressed={waiting !== null}
        aria-disabled={waiting !== null ? true : undefined}
        aria-describedby={waiting !== null ? lineId : undefined}
        onClick={waiting !== null ? undefined : onPause}
      >
        Pause
      </button>
    </div>
  );
}
