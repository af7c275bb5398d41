// SPDX-License-Identifier: MIT
// The programs the journeys run against: launcher-devstack (the publisher's side) and launcher-devhost (the
// launcher's native side serving the page), each started as its own process and stopped by its process id.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { readFile } from 'node:fs/promises';
import https from 'node:https';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// Runs a program to its end; resolves with its stdout, rejects with its stderr on a non-zero status.
export function runProgram(file, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { ...options, maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(' ')} failed: ${stderr || error.message}`));
      else resolve(stdout);
    });
  });
}

// A started program: its output lines as they come, a copy of them in a log file, and its exit.
class Running {
  constructor(name, file, args, env, logPath) {
    this.name = name;
    this.args = args;
    this.stdout = [];
    this.stderr = [];
    this.log = createWriteStream(logPath, { flags: 'a' });
    this.child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
      this.child.on('error', (error) => {
        this.exitStatus = { code: null, signal: null, error };
        resolve(this.exitStatus);
      });
    });
    this.waiters = [];
    for (const [stream, lines] of [[this.child.stdout, this.stdout], [this.child.stderr, this.stderr]]) {
      createInterface({ input: stream }).on('line', (line) => {
        lines.push(line);
        this.log.write(`${lines === this.stdout ? 'out' : 'err'}: ${line}\n`);
        for (const waiter of this.waiters.slice()) waiter();
      });
    }
  }

  // Resolves with the match of the first stdout line that matches `pattern`; rejects when the program ends
  // first or the time runs out.
  waitForLine(pattern, timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      let timer;
      const check = () => {
        for (const line of this.stdout) {
          const match = pattern.exec(line);
          if (match) {
            done();
            resolve(match);
            return true;
          }
        }
        return false;
      };
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      if (check()) return;
      this.waiters.push(check);
      timer = setTimeout(() => {
        done();
        reject(new Error(`${this.name} printed no line like ${pattern} in time; stderr: ${this.stderr.slice(-5).join(' | ')}`));
      }, timeoutMs);
      this.exited.then((status) => {
        if (!this.waiters.includes(check)) return;
        done();
        reject(new Error(`${this.name} ended (${JSON.stringify(status)}) before printing a line like ${pattern}; ` +
          `stderr: ${this.stderr.slice(-5).join(' | ')}`));
      });
    });
  }

  // Ends the program with SIGTERM (SIGKILL after a grace period) and waits for it; stopping it again only waits
  // for the first stop.
  stop() {
    this.stopping ??= this.stopOnce();
    return this.stopping;
  }

  async stopOnce() {
    if (this.exitStatus === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => { if (this.exitStatus === null) this.child.kill('SIGKILL'); }, 5000);
      await this.exited;
      clearTimeout(timer);
    }
    await new Promise((resolve) => this.log.end(resolve));
    return this.exitStatus;
  }
}

// The local publisher stack on a free port with its own data folder.
export class Devstack {
  static async start({ bin, dir, payloadSize, downloadRate, logDir }) {
    const stack = new Devstack();
    stack.program = join(bin, 'launcher-devstack');
    stack.dataDir = join(dir, 'stack');
    stack.info = JSON.parse(await runProgram(stack.program, ['--data-dir', stack.dataDir, 'init']));
    stack.process = new Running('launcher-devstack', stack.program,
      ['--data-dir', stack.dataDir, 'serve', '--release', '1', '--no-confirm-email',
        '--payload-size', String(payloadSize), '--download-rate', String(downloadRate)],
      process.env, join(logDir, 'devstack.log'));
    const ready = await stack.process.waitForLine(/^devstack listening on (https:\/\/127\.0\.0\.1:\d+) ca (.+)$/);
    stack.url = ready[1];
    stack.caFile = ready[2];
    stack.ca = await readFile(stack.caFile);
    return stack;
  }

  // Runs one of the stack's admin commands against its data folder.
  admin(...args) {
    return runProgram(this.program, ['--data-dir', this.dataDir, ...args]);
  }

  // The request log: one line per request, "TIME METHOD TARGET STATUS DURATION [NOTE]".
  requests() {
    return this.process.stderr.filter((line) => /^\d{4}-\d\d-\d\dT/.test(line)).map((line) => {
      const [time, method, target, status, duration, ...note] = line.split(' ');
      return { time, method, target, status: Number(status), duration, note: note.join(' ') };
    });
  }

  // The e-mails the stack has "sent" so far (printed lines).
  mails() {
    return this.process.stdout.filter((line) => line.startsWith('mail to '));
  }

  // GET of a stack URL over HTTPS, trusting only the stack's CA.
  get(url) {
    return new Promise((resolve, reject) => {
      https.get(url, { ca: this.ca }, (response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { body += chunk; });
        response.on('end', () => resolve({ status: response.statusCode, body }));
      }).on('error', reject);
    });
  }

  stop() {
    return this.process.stop();
  }
}

// launcher-devhost pointed at the stack, with its own home folder (so its own config.json and game folders).
export class Devhost {
  // `extraArgs` go after the usual ones (for instance the folder the desktop's chooser answers).
  static async start({ bin, stack, home, selfPath, credentials, env, logDir, extraArgs = [] }) {
    const host = new Devhost();
    const args = [
      '--auth-url', stack.url, '--api-url', stack.url, '--website-url', stack.url,
      '--ca-file', stack.caFile, '--publishable-key', stack.info.publishable_key,
      '--update-pubkey', stack.info.update_pubkey, '--credentials', credentials, '--self-path', selfPath,
      ...extraArgs,
    ];
    const childEnv = { ...process.env, ...env, HOME: home };
    for (const name of Object.keys(childEnv)) if (name.startsWith('XDG_')) delete childEnv[name];
    // Nothing the dev host starts (the game, a restarted launcher) may open a window on the tester's desktop.
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
    host.process = new Running('launcher-devhost', join(bin, 'launcher-devhost'), args, childEnv,
      join(logDir, 'devhost.log'));
    const ready = await host.process.waitForLine(/^devhost listening on (http:\/\/127\.0\.0\.1:\d+\/) token ([0-9a-f]{64})$/);
    host.url = ready[1];
    host.token = ready[2];
    host.args = args;
    return host;
  }

  get exited() {
    return this.process.exited;
  }

  // Calls a command of the native side directly, as the page would: resolves with its result, rejects with its
  // error text.
  async invoke(name, args = {}) {
    const response = await fetch(`${this.url}invoke/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Launcher-Token': this.token },
      body: JSON.stringify(args),
    });
    const reply = await response.json();
    if ('error' in reply) throw new Error(`${name}: ${reply.error}`);
    return reply.ok;
  }

  // Whether the native side has a command of that name, without running it: the dev host looks the name up
  // before it reads the arguments, so a body that is no argument object gets 404 for a name its command table
  // lacks and 400 for one it has.
  async knows(name) {
    const response = await fetch(`${this.url}invoke/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Launcher-Token': this.token },
      body: 'null',
    });
    await response.arrayBuffer();
    assert.ok([400, 404].includes(response.status), `probing ${name}: the dev host answered ${response.status}`);
    return response.status === 400;
  }

  stop() {
    return this.process.stop();
  }
}
