// SPDX-License-Identifier: MIT
import { useId } from 'react';
import { homeView, installLabel, installRunLine, overallLine, progressView, storageLine, uninstallSummary } from '../logic.js';
import { AccountMenu } from './AccountMenu.jsx';
import { CareNote } from './CareNote.jsx';
import { ConfirmPanel } from './ConfirmPanel.jsx';
import { GameMenu } from './GameMenu.jsx';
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

// The runs whose downloads pause_install can pause, and the phases of theirs that download nothing.
const PAUSABLE_RUNS = ['install', 'repair'];
const UNPAUSABLE_PHASES = ['verify', 'move'];

// The question waiting for the player: the uninstall confirmation or the disk-space warning.
function Question({ confirm, storage, installed, onConfirm, onCancel }) {
  if (!confirm) return null;
  // Each question is a panel of its own (key), so one that takes another's place gets the focus on its Cancel.
  if (confirm.kind === 'uninstall') {
    return (
      <ConfirmPanel
        key="uninstall"
        title="Uninstall Brisvane Simulator?"
        text={uninstallSummary(storage)}
        confirmLabel="Uninstall"
        danger
        onConfirm={onConfirm}
        onCancel={onCancel}
      />
    );
  }
  return (
    <ConfirmPanel
      key="disk"
      title={confirm.text}
      text="The install may stop part-way when the disk fills up. Free some room first, or go on anyway."
      confirmLabel={installed ? 'Update anyway' : 'Install anyway'}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}

// What a signed-in pilot sees: versions, the account menu, and exactly one main action with its progress, the
// game menu beside it, and the disk use under it.
export function HomeScreen({
  authState, accounts, manifest, busy, progress, error, wayOut = null, game = null, launcher = null,
  menuOpen, prompt,
  onToggleMenu, onPickAccount, onForget, onAddAccount, onSignOut, onInstall, onPlay, paused = false, paceLine = null,
  pauseWaiting = null, onPause, activity = null, storage = null, care = null, confirm = null, gameMenu = null, onRepair, onConfirm,
  onCancelConfirm,
}) {
  const view = homeView(authState, manifest);
  const shownProgress = progress ? progressView(progress) : null;
  const menuId = useId();
  // While the game's files are read, moved or removed, it is not started.
  const caring = activity !== null && activity !== 'install';
  const pausable = PAUSABLE_RUNS.includes(activity) && progress && !UNPAUSABLE_PHASES.includes(progress.phase);
  const diskUse = storageLine(storage, view.installed);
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
          {/* The game menu's button hangs on the left of the main action, which stays centred (on its right it
              would lie under the account menu of a small window). It comes after the main action in the page, so
              the main action is what the focus finds first in the hero and Tab goes from it to its menu. */}
          <div className="main-row">
            {view.canPlay ? (
              <button type="button" className="btn btn-primary big" data-landing="" disabled={caring} onClick={onPlay}>
                ▶ Play
              </button>
            ) : (
              <InstallButton busy={busy} paused={paused} needsUpdate={view.needsUpdate} manifest={manifest} onInstall={onInstall} />
            )}
            {gameMenu && (
              <GameMenu {...gameMenu} installed={view.installed} disabled={busy} gameRunning={Boolean(game && game.running)} />
            )}
          </div>
          {view.needsInstall && !busy && installRunLine(manifest) && (
            <p className="install-run">{installRunLine(manifest)}</p>
          )}
          {view.canPlay && game && game.running && (
            <p className="game-running" role="status">
              {game.pressedAgain ? `${GAME_NAME} is already running.` : `${GAME_NAME} is running.`}
            </p>
          )}
          {diskUse && <p className="storage-line">{diskUse}</p>}
        </div>
        <Question confirm={confirm} storage={storage} installed={view.installed} onConfirm={onConfirm} onCancel={onCancelConfirm} />
        {shownProgress && (
          <ProgressBlock percent={shownProgress.percent} label={shownProgress.label} overall={overallLine(progress)} />
        )}
        {pausable && shownProgress && onPause && (
          <PauseControl paceLine={progress.phase === 'install' ? null : paceLine} waiting={pauseWaiting} onPause={onPause} />
        )}
        <CareNote care={care} busy={busy} updateTo={view.needsUpdate ? view.latestVersion : null} onRepair={onRepair} />
        {manifest && (
          <PatchNotes version={manifest.version} notes={manifest.patchNotes} open={view.needsUpdate && !shownProgress} />
        )}
        <WayOut wayOut={wayOut} />
        {error && <p className="error" role="alert">{error}</p>}
      </section>
    </main>
  );
}
