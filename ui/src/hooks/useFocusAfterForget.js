// SPDX-License-Identifier: MIT
// After a saved account is forgotten from a list, the keyboard focus goes to the account button of the row that
// takes its place (the next account, or the one before when the last was forgotten), never to that row's ✕:
// pressing Enter twice must not forget two accounts. Rows are kept by position, so the ✕ that was pressed stays
// on the page and would otherwise keep the focus for the next row's account.
import { useLayoutEffect, useRef } from 'react';

// `listRef` holds the list's element, `rowSelector` and `pickSelector` find its rows and their account
// buttons. Returns the function to call with the row's position when its ✕ is pressed.
export function useFocusAfterForget(accounts, listRef, rowSelector, pickSelector) {
  const pending = useRef(null);

  useLayoutEffect(() => {
    const at = pending.current;
    if (at === null || !listRef.current) return;
    pending.current = null;
    // Only when the focus is still on the list, or went with the forgotten row: a control chosen elsewhere
    // meanwhile keeps the focus.
    const list = listRef.current;
    const active = document.activeElement;
    const lost = !active || active === document.body || active === document.documentElement;
    if (!lost && !list.contains(active)) return;
    const rows = [...list.querySelectorAll(rowSelector)];
    if (rows.length === 0) return;
    const row = rows[Math.min(at, rows.length - 1)];
    const pick = row.querySelector(pickSelector);
    if (pick) pick.focus();
  }, [accounts, listRef, rowSelector, pickSelector]);

  return (index) => {
    pending.current = index;
  };
}
