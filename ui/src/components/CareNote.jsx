// SPDX-License-Identifier: MIT
import { brokenSummary } from '../logic.js';

// What the last care of the game came to: a plain note (all files whole, repaired, moved, uninstalled), or what a
// check found broken with the Repair action. A paused repair says how to go on; a failed one, when an update is
// on offer, points to it (the error line tells why it failed).
export function CareNote({ care, busy, updateTo, onRepair }) {
  if (!care) return null;
  if (care.kind === 'note') return <p className="care-note" role="status">{care.text}</p>;
  return (
    <div className="care-broken">
      <p className="care-note" role="status">{brokenSummary(care.broken)}</p>
      {care.paused && <p className="care-note" role="status">Repair paused. Press Repair to go on.</p>}
      {care.failed && updateTo && (
        <p className="care-note" role="status">{`Update to ${updateTo} to get a whole game.`}</p>
      )}
      <button type="button" className="btn care-repair" disabled={busy} onClick={onRepair}>Repair</button>
    </div>
  );
}
