// SPDX-License-Identifier: MIT
import { useRef } from 'react';
import { useFocusAfterForget } from '../hooks/useFocusAfterForget.js';
import { ForgetButton } from './ForgetButton.jsx';
import { InlinePasswordForm } from './InlinePasswordForm.jsx';

// The home screen's "Pilots" menu: switch to, forget or add an account, or sign out. An account that needs its
// password gets the same inline prompt as on the roster, inside its row and beside its forget button; a failed
// attempt shows its reason in that row. Rows are kept by position, as one e-mail may be saved twice.
export function AccountMenu({
  id, accounts, busy, prompt,
  onPick, onForget, onAddAccount, onSignOut,
  launcherVersion = null,
}) {
  const listRef = useRef(null);
  const forgotAt = useFocusAfterForget(accounts, listRef, '.acct-menu-row', '.acct-menu-pick');
  const promptAt = prompt.openFor === null ? -1 : accounts.findIndex((a) => !a.active && a.email === prompt.openFor);
  return (
    <div className="acct-menu" ref={listRef} id={id} role="group" aria-labelledby={`${id}-title`}>
      <div className="acct-menu-title" id={`${id}-title`}>Pilots</div>
      {accounts.map((account, index) => (
        <div className="acct-menu-row" key={index}>
          {index === promptAt ? (
            <InlinePasswordForm
              email={account.email}
              password={prompt.password}
              busy={busy}
              error={prompt.error}
              onPasswordChange={prompt.setPassword}
              onSubmit={() => prompt.submit(account.email)}
              onCancel={prompt.close}
            />
          ) : (
            <button
              type="button"
              className={account.active ? 'acct-menu-pick active' : 'acct-menu-pick'}
              disabled={busy}
              onClick={() => onPick(account)}
            >
              <span className="roster-email">{account.email}</span>
              <span className="roster-hint">{account.active ? 'Active' : account.ready ? 'Saved' : 'Password'}</span>
            </button>
          )}
          {!account.active && (
            <ForgetButton
              email={account.email}
              onForget={(target) => {
                forgotAt(index);
                onForget(target);
              }}
            />
          )}
        </div>
      ))}
      <button type="button" className="acct-menu-item" onClick={onAddAccount}>＋ Add account</button>
      <button type="button" className="acct-menu-item" onClick={onSignOut}>Sign out</button>
      {launcherVersion && <div className="acct-menu-about">{`Brisvane Launcher ${launcherVersion}`}</div>}
    </div>
  );
}
