// SPDX-License-Identifier: MIT
import { useId } from 'react';

// The password prompt that replaces a saved account's pick button when the account cannot be entered without it.
// Escape closes it. `error` is shown in the prompt itself; `errorId` names an error line elsewhere that is about
// this prompt. Either marks the field as in error and points it at the line.
export function InlinePasswordForm({ email, password, busy, error = null, errorId, onPasswordChange, onSubmit, onCancel }) {
  const ownErrorId = useId();
  const describedBy = error ? ownErrorId : errorId;
  return (
    <form
      className="roster-pw"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        // The prompt closes; whatever holds it (the account menu) stays open.
        e.stopPropagation();
        onCancel();
      }}
    >
      <span className="roster-email">{email}</span>
      <input
        type="password"
        placeholder="Password"
        aria-label={`Password for ${email}`}
        aria-invalid={describedBy ? true : undefined}
        aria-describedby={describedBy}
        autoComplete="current-password"
        autoFocus
        value={password}
        onChange={(e) => onPasswordChange(e.target.value)}
      />
      <button type="submit" className="btn btn-primary" disabled={busy}>{busy ? '…' : 'Sign in'}</button>
      <button type="button" className="btn btn-ghost" onClick={onCancel}>Cancel</button>
      {error && <p className="error" role="alert" id={ownErrorId}>{error}</p>}
    </form>
  );
}
