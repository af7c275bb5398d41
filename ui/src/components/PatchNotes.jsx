// SPDX-License-Identifier: MIT
import { useId } from 'react';

// The release's patch notes as plain text (never markup), open while an update is offered and a click away
// otherwise. Nothing is drawn when the release carries no notes.
export function PatchNotes({ version, notes, open }) {
  const textId = useId();
  if (typeof notes !== 'string' || notes.trim() === '') return null;
  return (
    // Keyed by the version and the offer, so a new release or a new offer opens or closes the notes afresh.
    <details className="notes" open={open} key={`${version}:${open}`}>
      <summary className="notes-title">{`What's new in ${version}`}</summary>
      <div className="notes-text" id={textId} tabIndex={0} role="region" aria-label={`Patch notes for ${version}`}>
        {notes}
      </div>
    </details>
  );
}
