// SPDX-License-Identifier: MIT
// The page's door to the native side, defined before the page's own scripts run. Every operation is one message
// to the native handler "brisvane" whose answer is the JSON text {"ok": value} or {"error": "text"}; native events
// arrive as a window event that the native side dispatches in emission order.

// The name of the window event that carries native events ({name, payload} in its detail).
export const NATIVE_EVENT = "brisvane-native-event";

// Defines window.__BRISVANE__ on `win`, posting through `handler` (an object with postMessage returning a Promise).
// `launcher` ({version, updatedFrom}) tells the page the running launcher's version and, in the first run after
// an update, the version it replaced.
export function installDoor(win, handler, websiteBaseUrl, launcher) {
  const call = (message) =>
    Promise.resolve()
      .then(() => handler.postMessage(JSON.stringify(message)))
      .then(
        (text) => {
          const answer = JSON.parse(text);
          if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
          return answer.ok;
        },
        (error) => {
          // A failure of the message channel itself still reaches the page as plain text.
          throw typeof error === "string" ? error : String((error && error.message) || error);
        },
      );

  const listeners = new Map();
  win.addEventListener(NATIVE_EVENT, (event) => {
    const { name, payload } = event.detail;
    const handlers = listeners.get(name);
    if (!handlers) return;
    // A copy, so a handler that unsubscribes while running does not skip the next one.
    for (const handle of [...handlers]) {
      try {
        handle(payload);
      } catch (error) {
        win.console.error(error);
      }
    }
  });

  const door = {
    websiteBaseUrl,
    launcher: Object.freeze({
      version: launcher && typeof launcher.version === "string" ? launcher.version : "",
      updatedFrom: launcher && typeof launcher.updatedFrom === "string" ? launcher.updatedFrom : null,
    }),
    invoke(name, args) {
      return call({ kind: "invoke", name: String(name), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      const entry = (payload) => handler(payload);
      listeners.get(name).push(entry);
      return () => {
        const handlers = listeners.get(name);
        const at = handlers ? handlers.indexOf(entry) : -1;
        if (at >= 0) handlers.splice(at, 1);
      };
    },
    checkUpdate() {
      return call({ kind: "checkUpdate" });
    },
    downloadAndInstall() {
      return call({ kind: "downloadAndInstall" });
    },
    relaunch() {
      return call({ kind: "relaunch" });
    },
    exit(code) {
      return call({ kind: "exit", code: code === undefined ? 0 : code });
    },
    openUrl(url) {
      return call({ kind: "openUrl", url: String(url) });
    },
  };
  Object.defineProperty(win, "__BRISVANE__", { value: Object.freeze(door), enumerable: true });
  return door;
}
