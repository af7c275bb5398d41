// SPDX-License-Identifier: MIT
import { useEffect, useRef, useState } from 'react';
import { invoke, listen } from './bridge.js';
import { accountsOf, chooseScreen, isSignedIn } from './logic.js';
import { runSelfUpdateStep } from './selfUpdate.js';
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
  const [menuOpen, setMenuOpen] = useState(false);
  const [manifest, setManifest] = useState(null);
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState(null);
  const [info, setInfo] = useState(null);
  const [progress, setProgress] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  // Not drawn: guards the start sequence against the mount-time work running twice.
  const startedOnce = useRef(false);
  // The busy flag as of now, not as of the last render: two clicks in one frame must not both get through.
  const busyNow = useRef(false);

  const setBusy = (value) => {
    busyNow.current = value;
    setBusyState(value);
  };
  // Claims the busy flag for a guarded action; false when another one is in flight.
  const claimBusy = () => {
    if (busyNow.current) return false;
    setBusy(true);
    return true;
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

  const submitSignIn = async () => {
    if (!claimBusy()) return;
    setError(null);
    try {
      await invoke('sign_in', { email, password, remember });
      await enterSignedIn();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const submitSignUp = async () => {
    if (!claimBusy()) return;
    setError(null);
    setInfo(null);
    try {
      const result = await invoke('sign_up', { email, password, remember });
      if (result === 'signed_in') {
        await enterSignedIn();
      } else {
        setInfo('Account created. Check your email to confirm it, then sign in.');
        setFormMode('signin');
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const submitReset = async () => {
    if (!claimBusy()) return;
    setError(null);
    try {
      await invoke('reset_password', { email });
      setInfo('If that email has an account, a reset link is on its way.');
      setFormMode('signin');
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  // Enters a saved account; with no password the native side decides whether the account can be entered as it
  // is. From the account menu, an account that needs its password reopens the menu on its inline prompt.
  const enterAccount = async (target, givenPassword, { fromMenu = false } = {}) => {
    if (!claimBusy()) return;
    setError(null);
    setMenuOpen(false);
    try {
      await invoke('switch_account', { email: target, password: givenPassword === undefined ? null : givenPassword });
      clearEntry();
      await refreshAuthState();
      await refreshHome();
    } catch (failure) {
      const text = failureText(failure);
      if (text.includes('password_required')) {
        setPasswordFor(target);
        if (fromMenu) setMenuOpen(true);
      } else {
        setError(text);
      }
    } finally {
      setBusy(false);
    }
  };

  const forgetAccount = async (target) => {
    try {
      await invoke('remove_account', { email: target });
    } catch {
      return;
    }
    setPasswordFor((open) => (open === target ? null : open));
    let state;
    try {
      state = await refreshAuthState();
    } catch {
      return;
    }
    if (isSignedIn(state)) await refreshHome();
    else setManifest(null);
  };

  const installOrUpdate = async () => {
    if (!claimBusy()) return;
    setError(null);
    try {
      await invoke('install_update', {});
      await refreshAuthState();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };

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
  };

  const accounts = accountsOf(authState);
  const signedIn = isSignedIn(authState);
  const screen = chooseScreen({ updateStatus, authState, addingAccount });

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
      />
    );
  }

  const submitForm = { signin: submitSignIn, signup: submitSignUp, reset: submitReset }[formMode];
  return (
    <div className="screen center">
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
    </div>
  );
}
