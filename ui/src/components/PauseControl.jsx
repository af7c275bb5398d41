// SPDX-License-Identifier: MIT

// Under the progress bar of a running install: the speed and time-left line (or the retry notice), announced
// politely, and the Pause button.
export function PauseControl({ paceLine, onPause }) {
  return (
    <div className="pause-control">
      <p className="progress-pace" aria-live="polite">{paceLine ?? ''}</p>
      <button type="button" className="btn" onClick={onPause}>Pause</button>
    </div>
  );
}
