// SPDX-License-Identifier: MIT
import { homeView, installLabel, progressView } from '../logic.js';
import { AccountMenu } from './AccountMenu.jsx';
import { logo } from './Brand.jsx';
import { ProgressBlock } from './ProgressBlock.jsx';

// What a signed-in pilot sees: versions, the account menu, and exactly one main action with its progress.
export function HomeScreen({
  authState, accounts, manifest, busy, progress, error, menuOpen, passwordFor, rosterPassword,
  onToggleMenu, onPickAccount, onForget, onRosterPasswordChange, onSubmitPassword, onCancelPassword,
  onAddAccount, onSignOut, onInstall, onPlay,
}) {
  const view = homeView(authState, manifest);
  const shownProgress = progress ? progressView(progress) : null;
  return (
    <div className="screen">
      <header className="topbar">
        <span className="topbar-version">{view.versionText}</span>
        <div className="acct">
          <button type="button" className="acct-btn" aria-expanded={menuOpen} onClick={onToggleMenu}>
            <span className="acct-email">{authState.email}</span>
            <span className="acct-caret">▾</span>
          </button>
          {menuOpen && (
            <AccountMenu
              accounts={accounts}
              busy={busy}
              passwordFor={passwordFor}
              rosterPassword={rosterPassword}
              onPick={onPickAccount}
              onForget={onForget}
              onRosterPasswordChange={onRosterPasswordChange}
              onSubmitPassword={onSubmitPassword}
              onCancelPassword={onCancelPassword}
              onAddAccount={onAddAccount}
              onSignOut={onSignOut}
            />
          )}
        </div>
      </header>
      <section className="hero">
        <img className="hero-logo" src={logo} alt="Brisvane Simulator" />
        <div className="actions">
          {view.canPlay ? (
            <button type="button" className="btn btn-primary big" onClick={onPlay}>▶ Play</button>
          ) : (
            <button type="button" className="btn btn-primary big" disabled={busy} onClick={onInstall}>
              {installLabel({ busy, needsUpdate: view.needsUpdate, manifest })}
            </button>
          )}
        </div>
        {shownProgress && <ProgressBlock percent={shownProgress.percent} label={shownProgress.label} />}
        {error && <p className="error">{error}</p>}
      </section>
    </div>
  );
}
