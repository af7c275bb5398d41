// SPDX-License-Identifier: MIT
// Keeps the keyboard focus on a usable control of the page. The page is the whole window, so Tab and Shift+Tab go
// round its controls instead of leaving it; a new screen gets the focus on its first control; and when the
// focused control goes away (its row is forgotten, a menu closes) or is disabled while an action runs, the focus
// moves to a control next to it, or waits on the screen's main element and goes back once the control is usable.
import { useEffect, useRef } from 'react';

const TABBABLE = [
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'a[href]',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

// True when nothing about the element or its containers keeps it from being drawn and reached: no hidden or inert
// container, no display:none, and not invisible. A closed details element draws only its summary.
function styledVisible(element) {
  const view = element.ownerDocument.defaultView;
  if (view.getComputedStyle(element).visibility === 'hidden') return false;
  for (let node = element; node && node.nodeType === Node.ELEMENT_NODE; node = node.parentElement) {
    if (node.hidden || node.inert || node.hasAttribute('inert')) return false;
    if (view.getComputedStyle(node).display === 'none') return false;
    const closed = node.parentElement?.localName === 'details' && !node.parentElement.open;
    if (closed && !(node.localName === 'summary' && node === node.parentElement.querySelector(':scope > summary'))) {
      return false;
    }
  }
  return true;
}

// Whether the browser laid the element out. Without a layout engine (a document without boxes) every element
// has no boxes, so only the styles can tell.
function laidOut(element) {
  const hasLayout = element.ownerDocument.documentElement.getClientRects().length > 0;
  return !hasLayout || element.getClientRects().length > 0;
}

// Every control that Tab reaches, in document order: the ones on the page that are drawn.
function tabbables(scope = document) {
  return [...scope.querySelectorAll(TABBABLE)].filter((c) => styledVisible(c) && laidOut(c));
}

function isUsable(element) {
  return Boolean(element && element.isConnected && !element.disabled);
}

function focusLost(active) {
  return !active || active === document.body || active === document.documentElement || !isUsable(active);
}

// The element the focus waits on while the control it belongs on is disabled: the screen's main element.
function waitingPlace() {
  return document.querySelector('main');
}

// The first control of the screen: the element marked as its landing place (the first enabled one), else the
// first control, else the screen's heading.
function landingPlace() {
  const marked = [...document.querySelectorAll('[data-landing]')];
  return marked.find(isUsable) ?? marked[0] ?? tabbables()[0] ?? document.querySelector('h1');
}

// The closest control to an element that went away: the first control of the nearest container that is still
// on the page.
function neighbourOf(trail) {
  for (const container of trail.slice(1)) {
    if (!container.isConnected) continue;
    const control = tabbables(container)[0];
    if (control) return control;
  }
  return null;
}

// Where Tab (or Shift+Tab) goes from the focused element; null lets the browser move as usual. Past the last
// control Tab comes round to the first, and Shift+Tab before the first to the last; from an element outside the
// Tab order (the bare document, a screen's main element or heading) it goes to the next or previous control.
function tabTarget(active, backwards) {
  const list = tabbables();
  if (list.length === 0) return active;
  const at = list.indexOf(active);
  if (at === -1) {
    if (!active || active === document.body || active === document.documentElement) {
      return backwards ? list.at(-1) : list[0];
    }
    const after = list.findIndex((c) => active.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
    if (backwards) return after > 0 ? list[after - 1] : list.at(-1);
    return after === -1 ? list[0] : list[after];
  }
  if (backwards && at === 0) return list.at(-1);
  if (!backwards && at === list.length - 1) return list[0];
  return null;
}

export function useFocusKeeper(screenKey) {
  const keeper = useRef({ screen: null, trail: null, waiting: null });

  useEffect(() => {
    const state = keeper.current;
    const onFocusIn = (event) => {
      if (event.target === waitingPlace()) return;
      state.waiting = null;
      const trail = [];
      for (let node = event.target; node && node !== document.body; node = node.parentElement) trail.push(node);
      state.trail = trail;
    };
    const onKeyDown = (event) => {
      if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
      const target = tabTarget(document.activeElement, event.shiftKey);
      if (target === null) return;
      event.preventDefault();
      target.focus();
    };
    document.addEventListener('focusin', onFocusIn);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('focusin', onFocusIn);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  // After every redraw: a new screen gets its landing place; a lost focus gets its control back or a neighbour.
  useEffect(() => {
    const state = keeper.current;
    const active = document.activeElement;
    const waitFor = (element) => {
      state.waiting = element;
      waitingPlace()?.focus({ preventScroll: true });
    };
    const land = () => {
      const target = landingPlace();
      if (target && target.disabled) waitFor(target);
      else target?.focus();
    };

    if (state.screen !== screenKey) {
      state.screen = screenKey;
      state.waiting = null;
      if (focusLost(active) || active === waitingPlace()) land();
      return;
    }
    if (state.waiting && active === waitingPlace()) {
      if (isUsable(state.waiting)) {
        state.waiting.focus();
        state.waiting = null;
      } else if (!state.waiting.isConnected) {
        state.waiting = null;
        (neighbourOf(state.trail ?? []) ?? landingPlace())?.focus();
      }
      return;
    }
    if (!focusLost(active) || !state.trail) return;
    const [element] = state.trail;
    if (element.isConnected && element.disabled) waitFor(element);
    else (neighbourOf(state.trail) ?? landingPlace())?.focus();
  });
}
