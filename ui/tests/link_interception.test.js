// SPDX-License-Identifier: MIT
// The window's link interception (which clicks go to the system's default handler) and the door the window
// injects, both from the scripts the launcher compiles in.
import { describe, expect, it, vi } from 'vitest';
import { installLinkInterception, linkToOpen } from '../../src/shell/link_interception.js';
import { installDoor, NATIVE_EVENT } from '../../src/shell/bridge.js';

// Builds `html` in the document and clicks the element matching `at` with the given mouse state. `handled`
// lets the page's own handler cancel the click first.
function click(html, at, init = {}, handled = false) {
  document.body.innerHTML = html;
  const target = document.querySelector(at);
  if (handled) target.addEventListener('click', (event) => event.preventDefault());
  let seen = null;
  const record = (event) => {
    seen = linkToOpen(event);
  };
  window.addEventListener('click', record);
  target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
  window.removeEventListener('click', record);
  return seen;
}

const blank = '<a id="l" target="_blank" href="https://www.example.com/news">News</a>';

describe('linkToOpen', () => {
  const cases = [
    { name: 'https link with target _blank', html: blank, at: '#l', want: 'https://www.example.com/news' },
    { name: 'http link with target _blank', html: '<a id="l" target="_blank" href="http://example.org/">x</a>', at: '#l', want: 'http://example.org/' },
    { name: 'mailto link with target _blank', html: '<a id="l" target="_blank" href="mailto:pilot@example.com">m</a>', at: '#l', want: 'mailto:pilot@example.com' },
    { name: 'tel link with target _blank', html: '<a id="l" target="_blank" href="tel:+441234">t</a>', at: '#l', want: 'tel:+441234' },
    { name: 'target written in capitals', html: '<a id="l" target="_BLANK" href="https://example.com/">x</a>', at: '#l', want: 'https://example.com/' },
    { name: 'scheme written in capitals', html: '<a id="l" target="_blank" href="HTTPS://example.com/a">x</a>', at: '#l', want: 'https://example.com/a' },
    { name: 'click inside the link', html: '<a target="_blank" href="https://example.com/"><span><b id="l">deep</b></span></a>', at: '#l', want: 'https://example.com/' },
    { name: 'plain link with Ctrl', html: '<a id="l" href="https://example.com/">x</a>', at: '#l', init: { ctrlKey: true }, want: 'https://example.com/' },
    { name: 'plain link with Shift', html: '<a id="l" href="https://example.com/">x</a>', at: '#l', init: { shiftKey: true }, want: 'https://example.com/' },
    { name: 'plain link without modifiers stays in the page', html: '<a id="l" href="https://example.com/">x</a>', at: '#l', want: null },
    { name: 'other target stays in the page', html: '<a id="l" target="_self" href="https://example.com/">x</a>', at: '#l', want: null },
    { name: 'Meta held', html: blank, at: '#l', init: { metaKey: true }, want: null },
    { name: 'Alt held', html: blank, at: '#l', init: { altKey: true }, want: null },
    { name: 'middle button', html: blank, at: '#l', init: { button: 1 }, want: null },
    { name: 'right button', html: blank, at: '#l', init: { button: 2 }, want: null },
    { name: 'click the page already handled', html: blank, at: '#l', handled: true, want: null },
    { name: 'link without an address', html: '<a id="l" target="_blank">x</a>', at: '#l', want: null },
    { name: 'not on a link', html: '<p><span id="l">text</span></p>', at: '#l', init: { ctrlKey: true }, want: null },
    { name: 'file: address', html: '<a id="l" target="_blank" href="file:///etc/passwd">x</a>', at: '#l', want: null },
    { name: 'javascript: address', html: '<a id="l" target="_blank" href="javascript:alert(1)">x</a>', at: '#l', want: null },
    { name: 'ftp: address', html: '<a id="l" target="_blank" href="ftp://example.com/">x</a>', at: '#l', want: null },
    { name: 'relative address on the launcher page', html: '<base href="brisvane://app/index.html"><a id="l" target="_blank" href="/assets/x.png">x</a>', at: '#l', want: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(click(c.html, c.at, c.init, c.handled)).toBe(c.want);
    });
  }
});

describe('installLinkInterception', () => {
  it('hands an intercepted link to the opener and keeps the page where it is', () => {
    const open = vi.fn();
    const win = { addEventListener: (type, listener) => type === 'click' && (win.listener = listener) };
    installLinkInterception(win, open);
    document.body.innerHTML = blank;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    Object.defineProperty(event, 'target', { value: document.querySelector('#l') });
    win.listener(event);
    expect(open).toHaveBeenCalledWith('https://www.example.com/news');
    expect(event.defaultPrevented).toBe(true);
  });

  it('leaves a click it does not take alone', () => {
    const open = vi.fn();
    const win = { addEventListener: (type, listener) => (win.listener = listener) };
    installLinkInterception(win, open);
    document.body.innerHTML = '<a id="l" href="/index.html">home</a>';
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    Object.defineProperty(event, 'target', { value: document.querySelector('#l') });
    win.listener(event);
    expect(open).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(false);
  });
});

// A window stand-in with its own event target, and a native handler that answers with the given JSON text.
function doorWith(answer, launcher) {
  const target = new EventTarget();
  const win = {
    addEventListener: target.addEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
    console: { error: vi.fn() },
  };
  const handler = { postMessage: vi.fn(answer) };
  installDoor(win, handler, 'https://www.brisvane.example', launcher);
  const emit = (name, payload) => win.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail: { name, payload } }));
  return { door: win.__BRISVANE__, handler, emit, win };
}

describe('the door', () => {
  it('has exactly the agreed members and the website base URL', () => {
    const { door } = doorWith(async () => '{"ok":null}');
    expect(Object.keys(door).sort()).toEqual([
      'checkUpdate', 'downloadAndInstall', 'exit', 'invoke', 'launcher', 'listen', 'openUrl', 'relaunch',
      'websiteBaseUrl',
    ]);
    expect(door.websiteBaseUrl).toBe('https://www.brisvane.example');
  });

  it.each([
    ['an ordinary start', { version: '1.0.1', updatedFrom: null }, { version: '1.0.1', updatedFrom: null }],
    ['the first run after an update', { version: '1.0.2', updatedFrom: '1.0.1' }, { version: '1.0.2', updatedFrom: '1.0.1' }],
    ['a host that gives nothing', undefined, { version: '', updatedFrom: null }],
    ['values of the wrong type', { version: 102, updatedFrom: ['1'] }, { version: '', updatedFrom: null }],
  ])('carries the launcher facts of %s, frozen', (_name, given, want) => {
    const { door } = doorWith(async () => '{"ok":null}', given);
    expect(door.launcher).toEqual(want);
    expect(Object.isFrozen(door.launcher)).toBe(true);
  });

  it('sends each operation as one message and resolves with the answer', async () => {
    const { door, handler } = doorWith(async () => '{"ok":{"email":null}}');
    await expect(door.invoke('auth_state', {})).resolves.toEqual({ email: null });
    await door.openUrl('https://example.com/');
    await door.exit(3);
    await door.checkUpdate();
    const sent = handler.postMessage.mock.calls.map(([text]) => JSON.parse(text));
    expect(sent).toEqual([
      { kind: 'invoke', name: 'auth_state', args: {} },
      { kind: 'openUrl', url: 'https://example.com/' },
      { kind: 'exit', code: 3 },
      { kind: 'checkUpdate' },
    ]);
  });

  const rejections = [
    { name: 'a command error', answer: async () => '{"error":"invalid login credentials"}', want: 'invalid login credentials' },
    { name: 'a broken channel', answer: async () => { throw new Error('channel closed'); }, want: 'channel closed' },
    { name: 'a channel that throws a text', answer: async () => { throw 'gone'; }, want: 'gone' },
  ];
  for (const r of rejections) {
    it(`rejects with the plain text of ${r.name}`, async () => {
      const { door } = doorWith(r.answer);
      await expect(door.invoke('sign_in', {})).rejects.toBe(r.want);
    });
  }

  it('delivers native events to listeners in order until they unsubscribe', () => {
    const { door, emit, win } = doorWith(async () => '{"ok":null}');
    const seen = [];
    const stop = door.listen('install-progress', (payload) => seen.push(payload.downloaded));
    door.listen('install-progress', () => {
      throw new Error('a failing listener does not stop the others');
    });
    door.listen('updater-download', (payload) => seen.push(payload.event));
    emit('install-progress', { downloaded: 1 });
    emit('updater-download', { event: 'Started' });
    emit('install-progress', { downloaded: 2 });
    stop();
    stop();
    emit('install-progress', { downloaded: 3 });
    expect(seen).toEqual([1, 'Started', 2]);
    expect(win.console.error).toHaveBeenCalled();
  });
});
