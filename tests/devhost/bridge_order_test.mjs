// SPDX-License-Identifier: MIT
// The dev host answers a call on one connection and sends events on another. The bridge script it injects
// must hold an answer until the events emitted before it have reached the page's listeners, or the page
// would, for example, miss an update's "Finished". This runs the real script (fetched from the real binary)
// against a scripted network where the answer overtakes its events.
// Usage: node bridge_order_test.mjs PATH-TO-launcher-devhost
import assert from "node:assert/strict";

import { startDevhost } from "./start_devhost.mjs";

let failed = false;
let devhost;
try {
  devhost = await startDevhost(process.argv[2], ["--credentials", "memory"]);
  const base = devhost.base;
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
  if (devhost) devhost.stop();
}
process.exit(failed ? 1 : 0);
