// SPDX-License-Identifier: MIT
import { useRef, useState } from 'react';

// One action at a time: `guarded(action)` runs it unless another is in flight (the flag is read from a ref, so a
// second click in the same frame is refused too), clears the error line first, hands a failure to `onFailure`
// (by default shown through `showError`) and releases the busy flag whatever happens.
export function useGuardedActions(showError) {
  const [busy, setBusyState] = useState(false);
  const busyNow = useRef(false);
  const setBusy = (value) => {
    busyNow.current = value;
    setBusyState(value);
  };
  const guarded = async (action, { onFailure = showError, always } = {}) => {
    if (busyNow.current) return;
    setBusy(true);
    showError(null);
    try {
      await action();
    } catch (failure) {
      await onFailure(failure);
    } finally {
      setBusy(false);
      if (always) always();
    }
  };
  return { busy, guarded, setBusy };
}
