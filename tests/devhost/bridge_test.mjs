// SPDX-License-Identifier: MIT
// Runs the bridge script that launcher-devhost injects into the page, in Node against the real binary, and
// checks window.__BRISVANE__ behaves as the page expects. Usage: node bridge_test.mjs PATH-TO-launcher-devhost
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startDevhost } from "./start_devhost.mjs";

const pageRoot = mkdtempSync(join(tmpdir(), "brisvane-bridge-page-"));
const page = join(pageRoot, "page");
mkdirSync(page);
writeFileSync(join(page, "index.html"), "<html><head></head><body></body></html>");

let failed = false;
let devhost;
try {
  devhost = await startDevhost(process.argv[2], [
    "--credentials", "memory", "--page-dir", page, "--website-url", "https://web.example",
  ]);
  const base = devhost.base;

  // What a browser gives the page: relative URLs resolve against the page's origin.
  const networkFetch = globalThis.fetch;
  globalThis.fetch = (input, init) => networkFetch(new URL(input, base), init);
  globalThis.window = globalThis;

  const html = await (await networkFetch(base)).text();
  assert.match(html, /<head><script src="\/__brisvane__\/bridge.js"><\/script>/);
  const script = await (await networkFetch(new URL("/__brisvane__/bridge.js", base))).text();
  new Function(script)();

  const door = window.__BRISVANE__;
  assert.ok(Object.isFrozen(door));
  assert.equal(door.websiteBaseUrl, "https://web.example");
  // The launcher's own version as the build names it; an ordinary start follows no update.
  assert.ok(Object.isFrozen(door.launcher));
  assert.match(door.launcher.version, /^\d+\.\d+\.\d+/);
  assert.equal(door.launcher.updatedFrom, null);

  const rejection = async (promise) => {
    try {
      await promise;
    } catch (error) {
      return error;
    }
    assert.fail("expected a rejection");
  };

  assert.equal(await rejection(door.invoke("no_such_command", {})), 'unknown command "no_such_command"');
  assert.equal(await rejection(door.invoke("no_such_command")), 'unknown command "no_such_command"');
  // The updater's answers are its own; through the door they settle with a value or reject with a text.
  // (relaunch is left out: when it works, the dev host restarts.)
  for (const operation of [door.checkUpdate, door.downloadAndInstall]) {
    const outcome = await operation().then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
    if ("error" in outcome) assert.equal(typeof outcome.error, "string");
    else assert.ok(outcome.value === null || typeof outcome.value === "object");
  }

  for (const url of ["https://www.example/news", "http://x.example", "mailto:a@b.example", "tel:+4412345"])
    assert.equal(await door.openUrl(url), null, url);
  for (const url of ["javascript:alert(1)", "file:///etc/passwd", "not an address", "data:text/html,x"])
    assert.equal(typeof (await rejection(door.openUrl(url))), "string", url);
  assert.equal(await door.exit(0), null);

  const unsubscribe = door.listen("install-progress", () => {});
  assert.equal(typeof unsubscribe, "function");
  unsubscribe();
  unsubscribe();

  // Without the token, the same routes are closed.
  const refused = await networkFetch(new URL("/invoke/no_such_command", base), { method: "POST", body: "{}" });
  assert.equal(refused.status, 403);
  console.log("ok - bridge script");
} catch (error) {
  failed = true;
  console.error("not ok - bridge script:", error);
} finally {
  if (devhost) devhost.stop();
  rmSync(pageRoot, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
