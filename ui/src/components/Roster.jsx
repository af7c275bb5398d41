// SPDX-License-Identifier: MIT
import { ForgetButton } from './ForgetButton.jsx';
import { InlinePasswordForm } from './InlinePasswordForm.jsx';

// "Choose a pilot": one row per saved account, entered with one click, or with its password when it asks for one.
export function Roster({
  accounts, busy, passwordFor, rosterPassword, error,
  onEnter, onForget, onRosterPasswordChange, onSubmitPassword, onCancelPassword, onAddAccount,
}) {
  return (
    <div className="roster">
      <div className="roster-title">Choose a pilot</div>
      {accounts.map((account) => (
        <div className="roster-row" key={account.email}>
          {passwordFor === account.email ? (
            <InlinePasswordForm
              email={account.email}
              password={rosterPassword}
              busy={busy}
              onPasswordChange={onRosterPasswordChange}
              onSubmit={() => onSubmitPassword(account.email)}
              onCancel={onCancelPassword}
            />
          ) : (
            <>
              <button type="button" className="roster-pick" disabled={busy} onClick={() => onEnter(account.email)}>
                <span className="roster-email">{account.email}</span>
                <span className="roster-hint">{account.ready ? 'Saved · tap to enter' : 'Password required'}</span>
              </button>
              <ForgetButton email={account.email} onForget={onForget} />
            </>
          )}
        </div>
      ))}
      <button type="button" className="btn btn-ghost add-acct" onClick={onAddAccount}>＋ Add another account</button>
      {error && <p className="error">{error}</p>}
    </div>
  );
}
