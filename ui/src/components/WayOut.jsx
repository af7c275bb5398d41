// SPDX-License-Identifier: MIT

// Beside an error line: what went wrong in plain words, and "Try again" where trying again can help. Draws
// nothing when there is neither.
export function WayOut({ wayOut }) {
  if (!wayOut || (!wayOut.sentence && !wayOut.retry)) return null;
  return (
    <div className="way-out">
      {wayOut.sentence && <p className="way-out-text" role="status">{wayOut.sentence}</p>}
      {wayOut.retry && (
        <button type="button" className="btn btn-ghost way-out-retry" disabled={wayOut.busy} onClick={wayOut.retry}>
          Try again
        </button>
      )}
    </div>
  );
}
