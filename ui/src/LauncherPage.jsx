// SPDX-License-Identifier: MIT
import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { invoke, launcherInfo, listen } from './bridge.js';
import {
  accountsOf, brokenSummary, chooseScreen, completesDownload, diskWarning, isSignedIn, unreachableFailure,
} from './logic.js';
import { useFocusKeeper } from './focus.js';
import { useGameRunning } from './hooks/useGameRunning.js';
import { useGameStorage } from './hooks/useGameStorage.js';
import { useGuardedActions } from './hooks/useGuardedActions.js';
import { usePasswordPrompt } from './hooks/usePasswordPrompt.js';
import { useReleaseWatch } from './hooks/useReleaseWatch.js';
import { offeredKind, wayOutFor } from './wayOut.js';
import { runSelfUpdateStep } from './selfUpdate.js';
import { PAUSED, offersResume, useInstallPause } from './useInstallPause.js';
import { useInstallPace } from './useInstallPace.js';
import { Brand } from './components/Brand.jsx';
import { HomeScreen } from './components/HomeScreen.jsx';
import { Roster } from './components/Roster.jsx';
import { SignInForm } from './components/SignInForm.jsx';
import { UpdateSplash } from './components/UpdateSplash.jsx';

// Command failures arrive as plain texts; anything else is turned into text the ordinary way.
const failureText = (failure) => String(failure);

// The launcher's single page: it owns every piece of state and the actions, and draws one screen from them.
export function LauncherPage() {
  const [authState, setAuthState] = useState(null);
  const [formMode, setFormMode] = useState('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const [addingAccount, setAddingAccount] = useState(false);
  // The password prompt of a saved account, on the roster or in the account menu.
  const prompt = usePasswordPrompt();
  const [menuOpen, setMenuOpen] = useState(false);
  const [manifest, setManifest] = useState(null);
  const [error, setError] = useState(null);
  const [info, setInfo] = useState(null);
  const [progress, setProgress] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  // The splash bar's percent while a launcher update downloads; null sweeps.
  const [updatePercent, setUpdatePercent] = useState(null);
  const pause = useInstallPause();
  const paceLine = useInstallPace(progress);
  // Not drawn: guards the start sequence against the mount-time work running twice.
  const startedOnce = useRef(false);
  // Which action put its failure in the error line, so the line can offer to run it again.
  const [retryOffer, setRetryOffer] = useState(null);
  // The offer as of now, for a quiet read that answers after later redraws.
  const retryOfferNow = useRef(null);
  retryOfferNow.current = retryOffer;
  const game = useGameRunning();
  // Which guarded action runs: "install", "verify", "repair", "move" or "uninstall" (null when none does).
  const [activity, setActivity] = useState(null);
  const [gameMenuOpen, setGameMenuOpen] = useState(false);
  // What the last care of the game came to (CareNote), and the question waiting for the player (ConfirmPanel):
  // {kind: "uninstall"} or {kind: "disk", text}.
  const [care, setCare] = useState(null);
  const [confirm, setConfirm] = useState(null);
  // The launcher's own version, and the version it was updated to when this is the first run after an update.
  const [launcher] = useState(() => {
    const { version, updatedFrom } = launcherInfo();
    return { version, updatedTo: updatedFrom && version ? version : null };
  });

  // One action at a time; a failure goes to the error line unless the action says otherwise.
  const { busy, guarded } = useGuardedActions((failure) => setError(failure === null ? null : failureText(failure)));

  const screen = chooseScreen({ updateStatus, authState, addingAccount });
  const gameStorage = useGameStorage(screen === 'home');

  const refreshAuthState = async () => {
    const state = await invoke('auth_state', {});
    setAuthState(state);
    return state;
  };

  const clearEntry = () => {
    setPassword('');
    prompt.close();
    setAddingAccount(false);
    setError(null);
  };

  const refreshHome = async () => {
    setError(null);
    try {
      setManifest(await invoke('get_manifest', {}));
    } catch (failure) {
      const text = failureText(failure);
      setError(text);
      setRetryOffer({ text, kind: 'manifest' });
    }
  };

  // Reads the manifest again without a word: a failure changes nothing on screen, and a success also takes
  // away an earlier manifest failure that is still shown.
  const refreshHomeQuietly = async () => {
    let fresh;
    try {
      fresh = await invoke('get_manifest', {});
    } catch {
      return;
    }
    setManifest(fresh);
    setError((current) => (offeredKind(retryOfferNow.current, current) === 'manifest' ? null : current));
  };

  // Reads the account state again after an account change failed part-way: the native side may already have
  // changed it (made an account active before its session refresh was refused, dropped a token before the
  // configuration could be written), and the page shows what the native side holds. When someone is signed in the
  // home screen is refreshed too; `keepError` keeps the failure's own text in the error line instead of the
  // manifest's.
  const followNativeState = async ({ keepError = false } = {}) => {
    let state;
    try {
      state = await refreshAuthState();
    } catch {
      return;
    }
    if (!isSignedIn(state)) {
      setManifest(null);
      setMenuOpen(false);
    } else if (!keepError) {
      await refreshHome();
    } else {
      try {
        setManifest(await invoke('get_manifest', {}));
      } catch {
        // The error line keeps the reason the account change failed.
      }
    }
  };

  // Start sequence: the self-update step, then the account state, then the home screen's manifest.
  useEffect(() => {
    if (startedOnce.current) return;
    startedOnce.current = true;
    (async () => {
      const outcome = await runSelfUpdateStep({ setUpdateStatus, setInfo, setUpdatePercent });
      if (outcome === 'restarted') return;
      let state;
      try {
        state = await refreshAuthState();
      } catch {
        // The page stays on the empty sign-in form and says nothing.
        return;
      }
      if (isSignedIn(state)) await refreshHome();
    })();
  }, []);

  useEffect(() => {
    const unsubscribe = listen('install-progress', (payload) => {
      const next = payload && payload.phase === 'done' ? null : payload;
      // The last count of a download is drawn before any event after it: the unpack or the next file follows at
      // once, and drawn together with it the bar would never show the download complete.
      if (completesDownload(next)) flushSync(() => setProgress(next));
      else setProgress(next);
    });
    return unsubscribe;
  }, []);

  const enterSignedIn = async () => {
    clearEntry();
    setEmail('');
    await refreshAuthState();
    await refreshHome();
  };

  // Shows a failure of a sign-in and, when the servers could not be reached, offers to try it again.
  const signInFailed = (kind) => (failure) => {
    const text = failureText(failure);
    setError(text);
    if (unreachableFailure(text)) setRetryOffer({ text, kind });
  };

  const submitSignIn = () =>
    guarded(async () => {
      await invoke('sign_in', { email, password, remember });
      await enterSignedIn();
    }, { onFailure: signInFailed('signin') });

  const submitSignUp = () =>
    guarded(async () => {
      setInfo(null);
      const result = await invoke('sign_up', { email, password, remember });
      if (result === 'signed_in') {
        await enterSignedIn();
      } else {
        setInfo('Account created. Check your email to confirm it, then sign in.');
        setFormMode('signin');
      }
    });

  const submitReset = () =>
    guarded(async () => {
      await invoke('reset_password', { email });
      setInfo('If that email has an account, a reset link is on its way.');
      setFormMode('signin');
    });

  // Enters a saved account; with no password the native side decides whether the account can be entered as it
  // is. A pick in the account menu closes the menu while it runs, and an account that needs its password reopens
  // it on its prompt; a password typed into that prompt keeps the menu and the prompt open until it is accepted,
  // and a refusal is shown in the prompt's row.
  const enterAccount = (target, givenPassword, { fromMenu = false } = {}) => {
    const fromPrompt = fromMenu && givenPassword !== undefined;
    return guarded(
      async () => {
        prompt.setError(null);
        if (!fromPrompt) setMenuOpen(false);
        await invoke('switch_account', { email: target, password: givenPassword === undefined ? null : givenPassword });
        setMenuOpen(false);
        clearEntry();
        await refreshAuthState();
        await refreshHome();
      },
      {
        onFailure: async (failure) => {
          const text = failureText(failure);
          if (text.includes('password_required')) {
            // Nothing changed on the native side: the account only needs its password.
            prompt.open(target);
            if (fromMenu) setMenuOpen(true);
            return;
          }
          if (fromPrompt) prompt.setError(text);
          else {
            setError(text);
            // A roster pick that could not reach the servers may be tried again as it was.
            const again = unreachableFailure(text) && givenPassword === undefined && !fromMenu;
            if (again) setRetryOffer({ text, kind: `enter:${target}` });
          }
          await followNativeState({ keepError: true });
        },
      },
    );
  };

  // Forgets a saved account. A failure shows nothing, but what was already undone natively is shown.
  const forgetAccount = async (target) => {
    try {
      await invoke('remove_account', { email: target });
    } catch {
      await followNativeState();
      return;
    }
    // The prompt as it is now, not as it was when the click was drawn.
    if (prompt.isOpenFor(target)) prompt.close();
    let state;
    try {
      state = await refreshAuthState();
    } catch {
      return;
    }
    if (isSignedIn(state)) await refreshHome();
    else setManifest(null);
  };

  // Runs an action on the game as the one guarded action, with its progress in the progress block.
  const gameAction = (kind, action, { onFailure } = {}) =>
    guarded(
      async () => {
        setActivity(kind);
        // A running action leaves no menu open and no question waiting.
        setGameMenuOpen(false);
        setConfirm(null);
        await action();
      },
      {
        ...(onFailure ? { onFailure } : {}),
        always: () => {
          setActivity(null);
          setProgress(null);
          pause.ended();
        },
      },
    );

  const runInstall = () =>
    gameAction(
      'install',
      async () => {
        setCare(null);
        await invoke('install_update', {});
        pause.completed();
        await Promise.all([refreshAuthState(), gameStorage.reload()]);
      },
      {
        onFailure: (failure) => {
          const text = failureText(failure);
          // A pause is what the player asked for, not a failure to show.
          if (text === PAUSED) {
            pause.stopped();
            return;
          }
          setError(text);
          setRetryOffer({ text, kind: 'install' });
          // What the run fetched before it failed is kept for the next one: the main action then offers to resume.
          gameStorage.reload();
        },
      },
    );

  // Install or Update: first asks whether to go on when the disk cannot hold the release.
  const installOrUpdate = () => {
    if (busy) return undefined;
    const warning = diskWarning(manifest, authState, gameStorage.storage);
    if (warning) {
      setConfirm({ kind: 'disk', text: warning.text });
      return undefined;
    }
    return runInstall();
  };

  const verifyGame = () =>
    gameAction('verify', async () => {
      setCare(null);
      const answer = await invoke('verify_game', {});
      if (!answer || !Array.isArray(answer.broken)) throw 'The check of the game files gave no answer.';
      const broken = answer.broken.map(String);
      setCare(broken.length === 0 ? { kind: 'note', text: brokenSummary([]) } : { kind: 'broken', broken });
    });

  // Brings back what the check found broken. pause_install pauses a repair's downloads as it does an install's;
  // Repair then goes on with them.
  const repairGame = () =>
    gameAction(
      'repair',
      async () => {
        setCare((now) => ({ ...now, paused: false, failed: false }));
        await invoke('repair_game', {});
        setCare({ kind: 'note', text: 'The game is repaired: every file is whole again.' });
        await Promise.all([refreshAuthState(), gameStorage.reload()]);
      },
      {
        onFailure: (failure) => {
          const text = failureText(failure);
          if (text === PAUSED) {
            setCare((now) => ({ ...now, paused: true }));
            return;
          }
          setError(text);
          setRetryOffer({ text, kind: 'repair' });
          setCare((now) => ({ ...now, failed: true }));
        },
      },
    );

  // Asks the desktop for a folder and moves the game there; a cancelled choice changes nothing.
  const moveGame = () =>
    gameAction('move', async () => {
      const folder = await invoke('choose_game_folder', {});
      if (folder === null || folder === undefined) return;
      setCare(null);
      await invoke('move_game', { folder });
      setCare({ kind: 'note', text: `The game now lives in ${folder}.` });
      await gameStorage.reload();
    });

  const uninstallGame = () =>
    gameAction('uninstall', async () => {
      setCare(null);
      await invoke('uninstall_game', {});
      // Nothing is left to resume either.
      pause.completed();
      setCare({ kind: 'note', text: 'Brisvane Simulator is uninstalled.' });
      await Promise.all([refreshAuthState(), gameStorage.reload()]);
    });

  const openFolder = (command) => async () => {
    setError(null);
    try {
      await invoke(command, {});
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const playGame = async () => {
    setError(null);
    try {
      await invoke('launch_game', {});
    } catch (failure) {
      setError(failureText(failure));
      return;
    }
    game.launched();
  };

  const signOutAccount = async () => {
    try {
      await invoke('sign_out', {});
    } catch {
      await followNativeState();
      return;
    }
    setManifest(null);
    setMenuOpen(false);
    clearEntry();
    setFormMode('signin');
    try {
      await refreshAuthState();
    } catch {
      // The page stays as it was drawn; there is nothing to tell.
    }
  };

  const accounts = accountsOf(authState);
  const signedIn = isSignedIn(authState);
  const formShown = screen === 'signin';

  // A password typed into the sign-in form lives only as long as the form is on screen: whoever opens the form
  // next (to add an account) finds the password field empty.
  useEffect(() => {
    setPassword('');
  }, [formShown]);

  // Escape closes the account menu (an open password prompt in it takes the first Escape for itself).
  useEffect(() => {
    if (!menuOpen) return undefined;
    const onKeyDown = (event) => {
      if (event.key === 'Escape') setMenuOpen(false);
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [menuOpen]);

  useFocusKeeper(formShown ? `signin:${formMode}` : screen);

  // The game menu's outside-click listener keeps this one function while the menu stays open.
  const closeGameMenu = useCallback(() => setGameMenuOpen(false), []);

  // The game menu, a waiting question and the last care note belong to the home screen they were shown on.
  useEffect(() => {
    if (screen === 'home') return;
    setGameMenuOpen(false);
    setConfirm(null);
    setCare(null);
  }, [screen]);

  // New releases are noticed while the home screen stays open.
  useReleaseWatch(screen === 'home', refreshHomeQuietly);

  // The actions the error line may offer to run again, by the kind its failure was recorded with.
  const retryOf = (kind) => {
    if (kind === 'manifest') return refreshHome;
    if (kind === 'install') return installOrUpdate;
    if (kind === 'repair') return repairGame;
    if (kind === 'signin') return submitSignIn;
    if (kind && kind.startsWith('enter:')) return () => enterAccount(kind.slice('enter:'.length));
    return null;
  };
  const shownWayOut = wayOutFor(error, retryOffer, retryOf, busy);

  if (screen === 'splash') return <UpdateSplash status={updateStatus} percent={updatePercent} />;

  if (screen === 'home') {
    return (
      <HomeScreen
        authState={authState}
        accounts={accounts}
        manifest={manifest}
        busy={busy}
        progress={progress}
        error={error}
        wayOut={shownWayOut}
        game={game}
        launcher={launcher}
        menuOpen={menuOpen}
        prompt={{ ...prompt, submit: (target) => enterAccount(target, prompt.password, { fromMenu: true }) }}
        onToggleMenu={() => {
          setGameMenuOpen(false);
          setMenuOpen((open) => !open);
        }}
        onPickAccount={(account) => {
          if (account.active) setMenuOpen(false);
          else enterAccount(account.email, undefined, { fromMenu: true });
        }}
        onForget={forgetAccount}
        onAddAccount={() => {
          setMenuOpen(false);
          setEmail('');
          setPassword('');
          setFormMode('signin');
          setError(null);
          setAddingAccount(true);
        }}
        onSignOut={signOutAccount}
        onInstall={installOrUpdate}
        onPlay={playGame}
        paused={offersResume(pause.paused, gameStorage.storage)}
        paceLine={paceLine}
        pauseWaiting={pause.waiting}
        onPause={pause.request}
        activity={activity}
        storage={gameStorage.storage}
        care={care}
        confirm={confirm}
        gameMenu={{
          open: gameMenuOpen,
          onOpen: () => {
            setMenuOpen(false);
            setGameMenuOpen(true);
          },
          onClose: closeGameMenu,
          onVerify: verifyGame,
          onMove: moveGame,
          onOpenGame: openFolder('open_game_folder'),
          onOpenLogs: openFolder('open_log_folder'),
          onUninstall: () => setConfirm({ kind: 'uninstall' }),
        }}
        onRepair={repairGame}
        onConfirm={() => {
          const asked = confirm;
          setConfirm(null);
          if (asked && asked.kind === 'uninstall') uninstallGame();
          else runInstall();
        }}
        onCancelConfirm={() => setConfirm(null)}
      />
    );
  }

  const submitForm = { signin: submitSignIn, signup: submitSignUp, reset: submitReset }[formMode];
  return (
    <main className="screen center" tabIndex={-1}>
      <Brand />
      {launcher.updatedTo && (
        <p className="launcher-updated" role="status">{`Launcher updated to ${launcher.updatedTo}`}</p>
      )}
      {screen === 'roster' ? (
        <Roster
          accounts={accounts}
          busy={busy}
          prompt={{ ...prompt, submit: (target) => enterAccount(target, prompt.password) }}
          error={error}
          wayOut={shownWayOut}
          onEnter={(target) => enterAccount(target)}
          onForget={forgetAccount}
          onAddAccount={() => {
            setAddingAccount(true);
            setFormMode('signin');
            setError(null);
          }}
        />
      ) : (
        <SignInForm
          formMode={formMode}
          email={email}
          password={password}
          remember={remember}
          busy={busy}
          info={info}
          error={error}
          wayOut={shownWayOut}
          showCancel={accounts.length > 0 && signedIn}
          showBackToPilots={accounts.length > 0 && !signedIn}
          onEmailChange={setEmail}
          onPasswordChange={setPassword}
          onRememberChange={setRemember}
          onSubmit={submitForm}
          onMode={(mode) => {
            setFormMode(mode);
            setError(null);
          }}
          onLeaveAdding={() => {
            setAddingAccount(false);
            setError(null);
          }}
        />
      )}
    </main>
  );
}
