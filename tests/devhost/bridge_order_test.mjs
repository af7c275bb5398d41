// SPDX-License-Identifier: MIT
// The dev host answers a call on one connection and sends events on another. The bridge script it injects
// must hold an answer until the events emitted before it have reached the page's listeners, or the page
// would, for example, miss an update's "Finished". This runs the real script (fetched from the real binary)
// against a scripted network where the answer overtakes its events.
// Usage: node bridge_order_test.mjs PATH-TO-launcher-devhost
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const home = mkdtempSync(join(tmpdir(), "brisvane-bridge-order-"));
const env = { ...process.env, HOME: home };
for (const name of Object.keys(env)) if (name.startsWith("XDG_")) delete env[name];
const devhost = spawn(process.argv[2], ["--credentials", "memory"], { env, stdio: ["ignore", "pipe", "inherit"] });

let failed = false;
try {
  const line = await new Promise((resolve, reject) => {
    let text = "";
    devhost.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.slice(0, text.indexOf("\n")));
    });
    devhost.on("exit", () => reject(new Error("the dev host ended before its ready line")));
  });
  const base = /^devhost listening on (\S+) token/.exec(line)[1];
  const script = await (await fetch(new URL("/__brisvane__/bridge.js", base))).text();

  // The scripted network: an event stream the test writes to, and answers that name how many events came
  // before them.
  const encoder = new TextEncoder();
  let push;
  const events = new ReadableStream({
    start(controller) {
      push = (text) => controller.enqueue(encoder.encode(text));
    },
  });
  globalThis.fetch = async (path) => {
    if (path === "/events") return new Response(events, { headers: { "Content-Type": "text/event-stream" } });
    return new Response(JSON.stringify({ ok: null }), { headers: { "X-Launcher-Events": "2" } });
  };
  globalThis.window = globalThis;
  new Function(script)();
  const door = window.__BRISVANE__;

  push("id: 0\n: connected\n\n");
  const seen = [];
  door.listen("updater-download", (payload) => seen.push(payload.event));
  const answered = door.downloadAndInstall().then(() => seen.push("answered"));
  push('id: 1\nevent: updater-download\ndata: {"event":"Started","data":{"contentLength":3}}\n\n');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(seen, ["Started"], "the answer waits for the event it names");
  push('id: 2\nevent: updater-download\ndata: {"event":"Finished"}\n\n');
  await answered;
  assert.deepEqual(seen, ["Started", "Finished", "answered"]);
  console.log("ok - answers wait for the events emitted before them");
} catch (error) {
  failed = true;
  console.error("not ok - bridge order:", error);
} finally {
  devhost.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
