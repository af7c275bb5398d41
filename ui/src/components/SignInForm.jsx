// SPDX-License-Identifier: MIT
import { useId } from 'react';
import { WayOut } from './WayOut.jsx';

const SUBMIT_LABELS = { signin: 'Sign in', signup: 'Create account', reset: 'Send reset link' };

// The one form that signs in, creates an account or asks for a reset link, depending on its mode.
export function SignInForm({
  formMode, email, password, remember, busy, info, error, wayOut = null, showCancel, showBackToPilots,
  onEmailChange, onPasswordChange, onRememberChange, onSubmit, onMode, onLeaveAdding,
}) {
  const id = useId();
  const errorId = `${id}-error`;
  // While an error is shown, the fields are marked as in error and point at the line that says why.
  const inError = error ? { 'aria-invalid': true, 'aria-describedby': errorId } : {};
  return (
    <form
      className="signin"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <label htmlFor={`${id}-email`}>Email</label>
      <input
        id={`${id}-email`}
        type="email"
        placeholder="pilot@example.com"
        autoComplete="username"
        autoFocus
        data-landing=""
        {...inError}
        value={email}
        onChange={(e) => onEmailChange(e.target.value)}
      />
      {formMode !== 'reset' && (
        <>
          <label htmlFor={`${id}-password`}>Password</label>
          <input
            id={`${id}-password`}
            type="password"
            placeholder="••••••••"
            autoComplete={formMode === 'signup' ? 'new-password' : 'current-password'}
            {...inError}
            value={password}
            onChange={(e) => onPasswordChange(e.target.value)}
          />
          <label className="remember">
            <input type="checkbox" checked={remember} onChange={(e) => onRememberChange(e.target.checked)} />
            <span>Remember me on this device</span>
            <span className="remember-hint">
              {remember
                ? 'Stays signed in — anyone using this computer can launch it.'
                : 'Asks for the password every time (keeps it locked).'}
            </span>
          </label>
        </>
      )}
      <button type="submit" className="btn btn-primary" disabled={busy}>
        {busy ? 'Working…' : SUBMIT_LABELS[formMode]}
      </button>
      {info && <p className="info" role="status">{info}</p>}
      <WayOut wayOut={wayOut} />
      {error && <p className="error" role="alert" id={errorId}>{error}</p>}
      <div className="links">
        {formMode !== 'signin' && <button type="button" onClick={() => onMode('signin')}>Sign in</button>}
        {formMode !== 'signup' && <button type="button" onClick={() => onMode('signup')}>Create account</button>}
        {formMode !== 'reset' && <button type="button" onClick={() => onMode('reset')}>Forgot password?</button>}
        {showCancel && <button type="button" onClick={onLeaveAdding}>Cancel</button>}
        {showBackToPilots && <button type="button" onClick={onLeaveAdding}>Back to pilots</button>}
      </div>
    </form>
  );
}
