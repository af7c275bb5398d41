// SPDX-License-Identifier: MIT
import { useEffect, useId, useRef } from 'react';

// A question the player answers before something weighty happens (an uninstall, an install the disk may not
// hold): a heading, what it means, Cancel (which has the focus) and the action. Escape cancels. Either answer
// gives the focus back to the control that was focused when the question came up.
export function ConfirmPanel({ title, text, confirmLabel, danger = false, onConfirm, onCancel }) {
  const titleId = useId();
  const textId = useId();
  const cancelRef = useRef(null);
  // Kept once: the mount-time work may run twice, and the second time the focus is already on Cancel.
  const opener = useRef(null);

  useEffect(() => {
    if (opener.current === null) opener.current = document.activeElement;
    cancelRef.current?.focus();
  }, []);

  const answer = (then) => () => {
    const back = opener.current;
    if (back && back.isConnected && back !== document.body) back.focus();
    then();
  };

  return (
    <div
      className="confirm"
      role="alertdialog"
      aria-labelledby={titleId}
      aria-describedby={textId}
      onKeyDown={(event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        answer(onCancel)();
      }}
    >
      <h2 className="confirm-title" id={titleId}>{title}</h2>
      <p className="confirm-text" id={textId}>{text}</p>
      <div className="confirm-actions">
        <button type="button" className="btn" ref={cancelRef} onClick={answer(onCancel)}>Cancel</button>
        <button type="button" className={danger ? 'btn btn-danger' : 'btn btn-primary'} onClick={answer(onConfirm)}>
          {confirmLabel}
        </button>
      </div>
    </div>
  );
}
