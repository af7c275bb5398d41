// SPDX-License-Identifier: MIT
import { useRef, useState } from 'react';

// The inline password prompt of a saved account: the account it is open for (null: closed), what has been typed
// and why the last try was refused. It always opens empty, so a password typed for one account never goes to
// another. `isOpenFor` reads the prompt as of now, for answers that arrive after later redraws.
export function usePasswordPrompt() {
  const [openFor, setOpenFor] = useState(null);
  const [password, setPassword] = useState('');
  const [error, setError] = useState(null);
  const openForNow = useRef(null);
  openForNow.current = openFor;

  const open = (email) => {
    setOpenFor(email);
    setPassword('');
    setError(null);
  };
  const close = () => open(null);
  return { openFor, password, error, setPassword, setError, open, close, isOpenFor: (email) => openForNow.current === email };
}
