// SPDX-License-Identifier: MIT
// Starts the real launcher-devhost on a temp home (no XDG overrides) for the Node tests, and waits for its
// ready line.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Resolves to { base, token, home, stop } once the dev host has printed its ready line.
export async function startDevhost(binary, args) {
  const home = mkdtempSync(join(tmpdir(), "brisvane-devhost-node-"));
  const env = { ...process.env, HOME: home };
  for (const name of Object.keys(env)) if (name.startsWith("XDG_")) delete env[name];
  const devhost = spawn(binary, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  const stop = () => {
    devhost.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const line = await new Promise((resolve, reject) => {
      let text = "";
      devhost.stdout.on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(text.slice(0, text.indexOf("\n")));
      });
      devhost.on("exit", () => reject(new Error("the dev host ended before its ready line")));
    });
    const match = /^devhost listening on (http:\/\/127\.0\.0\.1:\d+\/) token ([0-9a-f]{64})$/.exec(line);
    if (!match) throw new Error("unexpected ready line: " + line);
    return { base: match[1], token: match[2], home, stop };
  } catch (error) {
    stop();
    throw error;
  }
}
