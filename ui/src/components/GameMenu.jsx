// SPDX-License-Identifier: MIT
import { useEffect, useId, useRef } from 'react';

// The small menu beside the main action: check and repair the game's files, move or open its folder, open the
// log folder, uninstall. Only "Open log folder" is offered while nothing is installed. The button opens and closes
// it (the arrow keys open it on its first or last item); inside, the arrow keys, Home and End move between the
// items; Escape, a pick, a click outside or the focus leaving it closes it, and Escape and a pick give the focus
// back to the button. While the game runs, Move and Uninstall stay in the menu but do nothing, and a line in the
// menu says why.
export function GameMenu({
  open, installed, disabled, gameRunning = false,
  onOpen, onClose, onVerify, onMove, onOpenGame, onOpenLogs, onUninstall,
}) {
  const id = useId();
  const wrapRef = useRef(null);
  const buttonRef = useRef(null);
  const menuRef = useRef(null);
  // Which item takes the focus when the menu opens.
  const landOn = useRef('first');
  const shown = open && !disabled;

  const itemsNow = () => [...(menuRef.current ? menuRef.current.querySelectorAll('button') : [])];

  useEffect(() => {
    if (!shown) return;
    const list = itemsNow();
    (landOn.current === 'last' ? list.at(-1) : list[0])?.focus();
  }, [shown]);

  useEffect(() => {
    if (!shown) return undefined;
    const onPointerDown = (event) => {
      if (wrapRef.current && !wrapRef.current.contains(event.target)) onClose();
    };
    document.addEventListener('pointerdown', onPointerDown);
    return () => document.removeEventListener('pointerdown', onPointerDown);
  }, [shown, onClose]);

  const openOn = (where) => {
    landOn.current = where;
    onOpen();
  };

  const closeToButton = () => {
    buttonRef.current?.focus();
    onClose();
  };

  const onKeyDown = (event) => {
    if (disabled) return;
    if (event.key === 'Escape' && shown) {
      event.preventDefault();
      closeToButton();
      return;
    }
    const moves = { ArrowDown: 1, ArrowUp: -1, Home: 'first', End: 'last' };
    if (!(event.key in moves)) return;
    event.preventDefault();
    if (!shown) {
      if (event.key === 'ArrowDown') openOn('first');
      if (event.key === 'ArrowUp') openOn('last');
      return;
    }
    const list = itemsNow();
    const at = list.indexOf(document.activeElement);
    const move = moves[event.key];
    let next;
    if (move === 'first') next = 0;
    else if (move === 'last') next = list.length - 1;
    else if (at === -1) next = move > 0 ? 0 : list.length - 1;
    else next = (at + move + list.length) % list.length;
    list[next]?.focus();
  };

  // A pick closes the menu and leaves the focus on its button before the item's action runs.
  const pick = (action) => () => {
    closeToButton();
    action();
  };
  // An item the running game holds back: reachable and described by the reason, but picking it does nothing.
  const whyId = `${id}-why`;
  const heldBack = gameRunning
    ? { 'aria-disabled': true, 'aria-describedby': whyId, onClick: undefined }
    : {};

  return (
    <div
      className="game"
      ref={wrapRef}
      onKeyDown={onKeyDown}
      onBlur={(event) => {
        // The focus went elsewhere (Tab, or a click on a control outside): the menu is left.
        if (shown && !(wrapRef.current && wrapRef.current.contains(event.relatedTarget))) onClose();
      }}
    >
      <button
        type="button"
        className="game-btn"
        ref={buttonRef}
        aria-label="Game menu"
        title="Game menu"
        aria-expanded={shown}
        aria-controls={shown ? id : undefined}
        disabled={disabled}
        onClick={() => (shown ? onClose() : openOn('first'))}
      >
        <span aria-hidden="true">⋯</span>
      </button>
      {shown && (
        <div className="game-menu" id={id} ref={menuRef} role="group" aria-labelledby={`${id}-title`} tabIndex={-1}>
          <div className="game-menu-title" id={`${id}-title`}>Game</div>
          {installed && gameRunning && (
            <p className="game-menu-note" id={whyId}>Quit the game to move or uninstall it.</p>
          )}
          {installed && (
            <>
              <button type="button" className="game-menu-item" onClick={pick(onVerify)}>Verify and repair</button>
              <button type="button" className="game-menu-item" onClick={pick(onMove)} {...heldBack}>
                Move game folder…
              </button>
              <button type="button" className="game-menu-item" onClick={pick(onOpenGame)}>Open game folder</button>
            </>
          )}
          <button type="button" className="game-menu-item" onClick={pick(onOpenLogs)}>Open log folder</button>
          {installed && (
            <button type="button" className="game-menu-item danger" onClick={pick(onUninstall)} {...heldBack}>
              Uninstall…
            </button>
          )}
        </div>
      )}
    </div>
  );
}
