// SPDX-License-Identifier: MIT
import { ForgetButton } from './ForgetButton.jsx';
import { InlinePasswordForm } from './InlinePasswordForm.jsx';

// The home screen's "Pilots" menu: switch to, forget or add an account, or sign out. An account that needs its
// password gets the same inline prompt as on the roster, inside its row.
export function AccountMenu({
  accounts, busy, passwordFor, rosterPassword,
  onPick, onForget, onRosterPasswordChange, onSubmitPassword, onCancelPassword, onAddAccount, onSignOut,
}) {
  return (
    <div className="acct-menu">
      <div className="acct-menu-title">Pilots</div>
      {accounts.map((account) => (
        <div className="acct-menu-row" key={account.email}>
          {!account.active && passwordFor === account.email ? (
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
              <button
                type="button"
                className={account.active ? 'acct-menu-pick active' : 'acct-menu-pick'}
                disabled={busy}
                onClick={() => onPick(account)}
              >
                <span className="roster-email">{account.email}</span>
                <span className="roster-hint">{account.active ? 'Active' : account.ready ? 'Saved' : 'Password'}</span>
              </button>
              {!account.active && (
                <ForgetButton email={account.email} onForget={onForget} />
              )}
            </>
          )}
        </div>
      ))}
      <button type="button" className="acct-menu-item" onClick={onAddAccount}>＋ Add account</button>
      <button type="button" className="acct-menu-item" onClick={onSignOut}>Sign out</button>
    </div>
  );
}
