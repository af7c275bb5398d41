// SPDX-License-Identifier: MIT
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from './bridge.js';
import { accountsOf, chooseScreen, isSignedIn } from './logic.js';
import { useFocusKeeper } from './focus.js';
import { runSelfUpdateStep } from './selfUpdate.js';
import { PAUSED, useInstallPause } from './useInstallPause.js';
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
  const [passwordFor, setPasswordFor] = useState(null);
  const [rosterPassword, setRosterPassword] = useState('');
  // The reason the account menu's password prompt was refused, shown in the prompt's own row.
  const [promptError, setPromptError] = useState(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [manifest, setManifest] = useState(null);
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState(null);
  const [info, setInfo] = useState(null);
  const [progress, setProgress] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  const pause = useInstallPause();
  const paceLine = useInstallPace(progress);
  // Not drawn: guards the start sequence against the mount-time work running twice.
  const startedOnce = useRef(false);
  // The busy flag as of now, not as of the last render: two clicks in one frame must not both get through.
  const busyNow = useRef(false);
  // The account whose password prompt is open, as of the last redraw.
  const passwordForNow = useRef(null);
  passwordForNow.current = passwordFor;

  const setBusy = (value) => {
    busyNow.current = value;
    setBusyState(value);
  };
  // Runs a guarded action: nothing when another is in flight (the flag is read from the ref, so a second click in
  // the same frame is refused too); otherwise the old error line is cleared, a failure is shown (or handed to
  // onFailure), and the busy flag is released whatever happens.
  const guarded = async (action, { onFailure = (failure) => setError(failureText(failure)), always } = {}) => {
    if (busyNow.current) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      await onFailure(failure);
    } finally {
      setBusy(false);
      if (always) always();
    }
  };

  const refreshAuthState = async () => {
    const state = await invoke('auth_state', {});
    setAuthState(state);
    return state;
  };

  const clearEntry = () => {
    setPassword('');
    setRosterPassword('');
    setPasswordFor(null);
    setPromptError(null);
    setAddingAccount(false);
    setError(null);
  };

  const refreshHome = async () => {
    setError(null);
    try {
      setManifest(await invoke('get_manifest', {}));
    } catch (failure) {
      setError(failureText(failure));
    }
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
      const outcome = await runSelfUpdateStep({ setUpdateStatus, setInfo });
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
      setProgress(payload && payload.phase === 'done' ? null : payload);
    });
    return unsubscribe;
  }, []);

  const enterSignedIn = async () => {
    clearEntry();
    setEmail('');
    await refreshAuthState();
    await refreshHome();
  };

  const submitSignIn = () =>
    guarded(async () => {
      await invoke('sign_in', { email, password, remember });
      await enterSignedIn();
    });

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

  // Opens the password prompt for an account, always empty: a password typed for one account never goes to
  // another.
  const openPasswordPrompt = (target) => {
    setPasswordFor(target);
    setRosterPassword('');
    setPromptError(null);
  };

  // Enters a saved account; with no password the native side decides whether the account can be entered as it
  // is. A pick in the account menu closes the menu while it runs, and an account that needs its password reopens
  // it on its prompt; a password typed into that prompt keeps the menu and the prompt open until it is accepted,
  // and a refusal is shown in the prompt's row.
  const enterAccount = (target, givenPassword, { fromMenu = false } = {}) => {
    const fromPrompt = fromMenu && givenPassword !== undefined;
    return guarded(
      async () => {
        setPromptError(null);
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
            openPasswordPrompt(target);
            if (fromMenu) setMenuOpen(true);
            return;
          }
          if (fromPrompt) setPromptError(text);
          else setError(text);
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
    if (passwordForNow.current === target) closeInlinePassword();
    let state;
    try {
      state = await refreshAuthState();
    } catch {
      return;
    }
    if (isSignedIn(state)) await refreshHome();
    else setManifest(null);
  };

  const installOrUpdate = () =>
    guarded(
      async () => {
        await invoke('install_update', {});
        pause.completed();
        await refreshAuthState();
      },
      {
        // A pause is what the player asked for, not a failure to show.
        onFailure: (failure) => (failureText(failure) === PAUSED ? pause.stopped() : setError(failureText(failure))),
        always: () => setProgress(null),
      },
    );

  const playGame = async () => {
    setError(null);
    try {
      await invoke('launch_game', {});
    } catch (failure) {
      setError(failureText(failure));
    }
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

  const closeInlinePassword = () => {
    setPasswordFor(null);
    setRosterPassword('');
    setPromptError(null);
  };

  const accounts = accountsOf(authState);
  const signedIn = isSignedIn(authState);
  const screen = chooseScreen({ updateStatus, authState, addingAccount });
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

  if (screen === 'splash') return <UpdateSplash status={updateStatus} />;

  if (screen === 'home') {
    return (
      <HomeScreen
        authState={authState}
        accounts={accounts}
        manifest={manifest}
        busy={busy}
        progress={progress}
        error={error}
        menuOpen={menuOpen}
        passwordFor={passwordFor}
        rosterPassword={rosterPassword}
        promptError={promptError}
        onToggleMenu={() => setMenuOpen((open) => !open)}
        onPickAccount={(account) => {
          if (account.active) setMenuOpen(false);
          else enterAccount(account.email, undefined, { fromMenu: true });
        }}
        onForget={forgetAccount}
        onRosterPasswordChange={setRosterPassword}
        onSubmitPassword={(target) => enterAccount(target, rosterPassword, { fromMenu: true })}
        onCancelPassword={closeInlinePassword}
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
        paused={pause.paused}
        paceLine={paceLine}
        onPause={pause.request}
      />
    );
  }

  const submitForm = { signin: submitSignIn, signup: submitSignUp, reset: submitReset }[formMode];
  return (
    <main className="screen center" tabIndex={-1}>
      <Brand />
      {screen === 'roster' ? (
        <Roster
          accounts={accounts}
          busy={busy}
          passwordFor={passwordFor}
          rosterPassword={rosterPassword}
          error={error}
          onEnter={(target) => enterAccount(target)}
          onForget={forgetAccount}
          onRosterPasswordChange={setRosterPassword}
          onSubmitPassword={(target) => enterAccount(target, rosterPassword)}
          onCancelPassword={closeInlinePassword}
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
