// SPDX-License-Identifier: MIT

// The password prompt that replaces a saved account's row when the account cannot be entered without it.
export function InlinePasswordForm({ email, password, busy, onPasswordChange, onSubmit, onCancel }) {
  return (
    <form
      className="roster-pw"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <span className="roster-email">{email}</span>
      <input
        type="password"
        placeholder="Password"
        aria-label={`Password for ${email}`}
        autoComplete="current-password"
        autoFocus
        value={password}
        onChange={(e) => onPasswordChange(e.target.value)}
      />
      <button type="submit" className="btn btn-primary" disabled={busy}>{busy ? '…' : 'Sign in'}</button>
      <button type="button" className="btn btn-ghost" onClick={onCancel}>Cancel</button>
    </form>
  );
}
