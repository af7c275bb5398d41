// SPDX-License-Identifier: MIT
import { useId, useRef } from 'react';
import { useFocusAfterForget } from '../hooks/useFocusAfterForget.js';
import { ForgetButton } from './ForgetButton.jsx';
import { InlinePasswordForm } from './InlinePasswordForm.jsx';
import { WayOut } from './WayOut.jsx';

// "Choose a pilot": one row per saved account, entered with one click, or with its password when it asks for one.
// Rows are kept by position, as one e-mail may be saved twice; the prompt opens in the first row of its e-mail.
export function Roster({
  accounts, busy, prompt, error, wayOut = null,
  onEnter, onForget, onAddAccount,
}) {
  const errorId = useId();
  const listRef = useRef(null);
  const forgotAt = useFocusAfterForget(accounts, listRef, '.roster-row', '.roster-pick');
  const promptAt = prompt.openFor === null ? -1 : accounts.findIndex((a) => a.email === prompt.openFor);
  return (
    <div className="roster" ref={listRef}>
      <div className="roster-title">Choose a pilot</div>
      {accounts.map((account, index) => (
        <div className="roster-row" key={index}>
          {index === promptAt ? (
            <InlinePasswordForm
              email={account.email}
              password={prompt.password}
              busy={busy}
              errorId={error ? errorId : undefined}
              onPasswordChange={prompt.setPassword}
              onSubmit={() => prompt.submit(account.email)}
              onCancel={prompt.close}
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
