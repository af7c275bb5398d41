// SPDX-License-Identifier: MIT
// The page's only door to native code. The host (the launcher window's script, or the dev host's shim) puts the
// door on window.__BRISVANE__ before the page loads; nothing else in the page touches it.

function door() {
  const d = typeof window === 'undefined' ? undefined : window.__BRISVANE__;
  if (!d) throw new Error('the launcher bridge is not available');
  return d;
}

// True when the page runs inside the launcher (or the dev host), which put the door on the window.
export function hasDoor() {
  return typeof window !== 'undefined' && Boolean(window.__BRISVANE__);
}

// Calls a native command with a JSON object of arguments; settles with its JSON result or rejects with its
// error text.
export async function invoke(name, args = {}) {
  return door().invoke(name, args);
}

// Subscribes to a native event; returns the function that cancels the subscription.
export function listen(event, handler) {
  return door().listen(event, handler);
}

// Asks the update endpoint for a newer launcher: null, or the update's description.
export async function checkUpdate() {
  return door().checkUpdate();
}

// Downloads, verifies and installs the update found by checkUpdate, passing each download event ({event, data})
// to onEvent while it runs.
export async function downloadAndInstall(onEvent) {
  const d = door();
  const unsubscribe = d.listen('updater-download', onEvent);
  try {
    return await d.downloadAndInstall();
  } finally {
    unsubscribe();
  }
}

// Restarts the launcher; the promise may never settle.
export async function relaunch() {
  return door().relaunch();
}

// Opens an http(s), mailto or tel address in the system's handler.
export async function openUrl(url) {
  return door().openUrl(url);
}

// The publisher's website base URL, a build setting of the host; empty when the host gives none.
export function websiteBaseUrl() {
  const d = typeof window === 'undefined' ? undefined : window.__BRISVANE__;
  return (d && typeof d.websiteBaseUrl === 'string') ? d.websiteBaseUrl : '';
}

// The running launcher's version and, in the first run after a self-update, the version it was updated from;
// both facts the host puts on the door, null when it gives none.
export function launcherInfo() {
  const d = typeof window === 'undefined' ? undefined : window.__BRISVANE__;
  const facts = d && d.launcher && typeof d.launcher === 'object' ? d.launcher : {};
  const text = (value) => (typeof value === 'string' && value !== '' ? value : null);
  return { version: text(facts.version), updatedFrom: text(facts.updatedFrom) };
}
