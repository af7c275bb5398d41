// SPDX-License-Identifier: MIT
import { useId, useRef } from 'react';
import { useFocusAfterForget } from '../hooks/useFocusAfterForget.js';
import { ForgetButton } from './ForgetButton.jsx';
import { InlinePasswordForm } from './InlinePasswordForm.jsx';
import { WayOut } from './WayOut.jsx';

// "Choose a pilot": one row per saved account, entered with one click, or with its password when it asks for one.
// Rows are kept by position, as one e-mail may be saved twice; the prompt opens in the first row of its e-mail.
export function Roster({
  accounts, busy, passwordFor, rosterPassword, error, wayOut = null,
  onEnter, onForget, onRosterPasswordChange, onSubmitPassword, onCancelPassword, onAddAccount,
}) {
  const errorId = useId();
  const listRef = useRef(null);
  const forgotAt = useFocusAfterForget(accounts, listRef, '.roster-row', '.roster-pick');
  const promptAt = passwordFor === null ? -1 : accounts.findIndex((a) => a.email === passwordFor);
  return (
    <div className="roster" ref={listRef}>
      <div className="roster-title">Choose a pilot</div>
      {accounts.map((account, index) => (
        <div className="roster-row" key={index}>
          {index === promptAt ? (
            <InlinePasswordForm
              email={account.email}
              password={rosterPassword}
              busy={busy}
              errorId={error ? errorId : undefined}
              onPasswordChange={onRosterPasswordChange}
              onSubmit={() => onSubmitPassword(account.email)}
              onCancel={onCancelPassword}
            />
          ) : (
            <>
              <button
                type="button"
                className="roster-pick"
                disabled={busy}
                data-landing=""
                onClick={() => onEnter(account.email)}
              >
                <span className="roster-email">{account.email}</span>
                <span className="roster-hint">{account.ready ? 'Saved · tap to enter' : 'Password required'}</span>
              </button>
              <ForgetButton
                email={account.email}
                onForget={(target) => {
                  forgotAt(index);
                  onForget(target);
                }}
              />
            </>
          )}
        </div>
      ))}
      <button type="button" className="btn btn-ghost add-acct" onClick={onAddAccount}>＋ Add another account</button>
      <WayOut wayOut={wayOut} />
      {error && <p className="error" role="alert" id={errorId}>{error}</p>}
    </div>
  );
}
