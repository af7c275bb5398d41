// SPDX-License-Identifier: MIT
import { useId } from 'react';
import { homeView, installLabel, installRunLine, overallLine, progressView } from '../logic.js';
import { AccountMenu } from './AccountMenu.jsx';
import { logo } from './Brand.jsx';
import { PatchNotes } from './PatchNotes.jsx';
import { PauseControl } from './PauseControl.jsx';
import { ProgressBlock } from './ProgressBlock.jsx';
import { WayOut } from './WayOut.jsx';

// The game's own name, as the lines about the running game call it.
const GAME_NAME = 'Brisvane Simulator';

// The Install or Update button. Its width is held by an invisible copy of both its labels laid over it, so the
// button keeps its size when its label turns to "Working…" while the install runs.
function InstallButton({ busy, paused, needsUpdate, manifest, onInstall }) {
  const idle = installLabel({ busy: false, paused, needsUpdate, manifest });
  return (
    <span className="main-slot">
      <span className="main-sizer" aria-hidden="true">
        <span>{idle}</span>
        <span>{installLabel({ busy: true, needsUpdate, manifest })}</span>
      </span>
      <button type="button" className="btn btn-primary big" data-landing="" disabled={busy} onClick={onInstall}>
        {busy ? installLabel({ busy, needsUpdate, manifest }) : idle}
      </button>
    </span>
  );
}

// What a signed-in pilot sees: versions, the account menu, and exactly one main action with its progress.
export function HomeScreen({
  authState, accounts, manifest, busy, progress, error, wayOut = null, game = null, launcher = null,
  menuOpen, prompt,
  onToggleMenu, onPickAccount, onForget, onAddAccount, onSignOut, onInstall, onPlay, paused = false, paceLine = null,
  onPause,
}) {
  const view = homeView(authState, manifest);
  const shownProgress = progress ? progressView(progress) : null;
  const menuId = useId();
  return (
    <main className="screen" tabIndex={-1}>
      <header className="topbar">
        <span className="topbar-version">{view.versionText}</span>
        {launcher && launcher.updatedTo && (
          <span className="launcher-updated" role="status">{`Launcher updated to ${launcher.updatedTo}`}</span>
        )}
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
              prompt={prompt}
              onPick={onPickAccount}
              onForget={onForget}
              onAddAccount={onAddAccount}
              onSignOut={onSignOut}
              launcherVersion={launcher ? launcher.version : null}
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
            <InstallButton busy={busy} paused={paused} needsUpdate={view.needsUpdate} manifest={manifest} onInstall={onInstall} />
          )}
          {view.needsInstall && !busy && installRunLine(manifest) && (
            <p className="install-run">{installRunLine(manifest)}</p>
          )}
          {view.canPlay && game && game.running && (
            <p className="game-running" role="status">
              {game.pressedAgain ? `${GAME_NAME} is already running.` : `${GAME_NAME} is running.`}
            </p>
          )}
        </div>
        {shownProgress && (
          <ProgressBlock percent={shownProgress.percent} label={shownProgress.label} overall={overallLine(progress)} />
        )}
        {busy && shownProgress && onPause && (
          <PauseControl paceLine={progress.phase === 'install' ? null : paceLine} onPause={onPause} />
        )}
        {manifest && (
          <PatchNotes version={manifest.version} notes={manifest.patchNotes} open={view.needsUpdate && !shownProgress} />
        )}
        <WayOut wayOut={wayOut} />
        {error && <p className="error" role="alert">{error}</p>}
      </section>
    </main>
  );
}
