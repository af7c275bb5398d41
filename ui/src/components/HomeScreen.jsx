// SPDX-License-Identifier: MIT
import { useId } from 'react';
import { homeView, installLabel, progressView } from '../logic.js';
import { AccountMenu } from './AccountMenu.jsx';
import { logo } from './Brand.jsx';
import { PauseControl } from './PauseControl.jsx';
import { ProgressBlock } from './ProgressBlock.jsx';

// What a signed-in pilot sees: versions, the account menu, and exactly one main action with its progress.
export function HomeScreen({
  authState, accounts, manifest, busy, progress, error, menuOpen, passwordFor, rosterPassword, promptError,
  onToggleMenu, onPickAccount, onForget, onRosterPasswordChange, onSubmitPassword, onCancelPassword,
  onAddAccount, onSignOut, onInstall, onPlay, paused = false, paceLine = null, onPause,
}) {
  const view = homeView(authState, manifest);
  const shownProgress = progress ? progressView(progress) : null;
  const menuId = useId();
  return (
    <main className="screen" tabIndex={-1}>
      <header className="topbar">
        <span className="topbar-version">{view.versionText}</span>
        <div className="acct">
          <button
            type="button"
            className="acct-btn"
            aria-expanded={menuOpen}
            aria-controls={menuId}
            onClick={onToggleMenu}
          >
            <span className="acct-email">{authState.email}</span>
            <span className="acct-caret">▾</span>
          </button>
          {menuOpen && (
            <AccountMenu
              id={menuId}
              accounts={accounts}
              busy={busy}
              passwordFor={passwordFor}
              rosterPassword={rosterPassword}
              promptError={promptError}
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
        <h1 className="hero-title">
          <img className="hero-logo" src={logo} alt="Brisvane Simulator" />
        </h1>
        <div className="actions">
          {view.canPlay ? (
            <button type="button" className="btn btn-primary big" data-landing="" onClick={onPlay}>▶ Play</button>
          ) : (
            <button type="button" className="btn btn-primary big" data-landing="" disabled={busy} onClick={onInstall}>
              {installLabel({ busy, paused, needsUpdate: view.needsUpdate, manifest })}
            </button>
          )}
        </div>
        {shownProgress && <ProgressBlock percent={shownProgress.percent} label={shownProgress.label} />}
        {busy && shownProgress && onPause && (
          <PauseControl paceLine={progress.phase === 'install' ? null : paceLine} onPause={onPause} />
        )}
        {error && <p className="error" role="alert">{error}</p>}
      </section>
    </main>
  );
}
