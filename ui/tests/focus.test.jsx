// SPDX-License-Identifier: MIT
// Tab and Shift+Tab go round only the controls a player can see: a control that is not drawn (hidden, inside a
// hidden or closed container, invisible) is never a stop of the cycle.
import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useFocusKeeper } from '../src/focus.js';

function Screen({ children }) {
  useFocusKeeper('screen');
  return (
    <main tabIndex={-1}>
      <button type="button">first</button>
      <button type="button">second</button>
      {children}
    </main>
  );
}

// The variants of a control that is on the page but not drawn.
const notDrawn = [
  ['with the hidden attribute', <button type="button" hidden>ghost</button>],
  ['inside a hidden container', <div hidden><button type="button">ghost</button></div>],
  ['inside a container styled display:none', <div style={{ display: 'none' }}><button type="button">ghost</button></div>],
  ['styled visibility:hidden', <button type="button" style={{ visibility: 'hidden' }}>ghost</button>],
  ['inside a container styled visibility:hidden',
    <div style={{ visibility: 'hidden' }}><span><input aria-label="ghost" /></span></div>],
  ['inside an inert container', <div inert=""><a href="#x">ghost</a></div>],
  ['inside a closed details element', <details><button type="button">ghost</button></details>],
];

const tab = (shift = false) => {
  const target = document.activeElement;
  fireEvent.keyDown(target, { key: 'Tab', shiftKey: shift });
};
const name = (element) => element?.textContent || element?.getAttribute('aria-label');

describe('the Tab cycle', () => {
  it.each(notDrawn)('skips a control %s, placed last or first', (_, ghost) => {
    const { getByText, unmount } = render(<Screen>{ghost}</Screen>);
    const first = getByText('first');
    const second = getByText('second');
    // The control after the last drawn one: Tab comes round to the first.
    second.focus();
    tab();
    expect(name(document.activeElement)).toBe('first');
    // Shift+Tab from the first goes back to the last drawn control.
    first.focus();
    tab(true);
    expect(document.activeElement).toBe(second);
    unmount();

    // The same control placed before the first: Shift+Tab from the first drawn control goes round to the last.
    const before = render(
      <main tabIndex={-1}>
        {ghost}
        <Screen />
      </main>,
    );
    before.getAllByText('first').at(-1).focus();
    tab(true);
    expect(name(document.activeElement)).toBe('second');
    before.getAllByText('second').at(-1).focus();
    tab();
    expect(name(document.activeElement)).toBe('first');
  });

  it('still stops at controls that are drawn, including an open details element', () => {
    const { getByText } = render(
      <Screen>
        <details open><button type="button">inside</button></details>
      </Screen>,
    );
    getByText('inside').focus();
    tab();
    expect(name(document.activeElement)).toBe('first');
    getByText('first').focus();
    tab(true);
    expect(name(document.activeElement)).toBe('inside');
  });
});
