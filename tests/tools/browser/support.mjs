// What the live page's browser tests share: the recorder as a child process,
// a stand-in for the controller's stream port, and Debian's chromium driven
// by playwright-core.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// playwright-core is installed by the build into its own tree.
const { chromium } = createRequire(path.join(process.env.HALVIK_TEST_MODULES, 'package.json'))('playwright-core');

export const RATE = 800;

// Waits until `check` returns a truthy value; that value, or throws `what`.
export async function waitFor(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The stream's bytes: four little-endian doubles per record.
export function streamBytes(records) {
  const b = Buffer.alloc(records.length * 32);
  records.forEach((r, i) => r.forEach((v, s) => b.writeDoubleLE(v, i * 32 + 8 * s)));
  return b;
}

// The controller's end of the stream: listens on `port` (0: a free one) of
// the loopback, takes one client.
export class StreamServer {
  async listen(port = 0) {
    this.server = net.createServer((socket) => {
      this.client = socket;
      socket.on('error', () => {});
      this.server.emit('client');
    });
    this.server.listen(port, '127.0.0.1');
    await once(this.server, 'listening');
    this.port = this.server.address().port;
    return this.port;
  }
  async client_() {
    if (!this.client) await once(this.server, 'client');
    return this.client;
  }
  async send(records) {
    const socket = await this.client_();
    if (!socket.write(streamBytes(records))) await once(socket, 'drain');
  }
  // Sends record(k) for k = first.. at 800 a second of this process's clock,
  // for `seconds`; what is due goes out every few milliseconds. With
  // `pauseAt`, the stream stops there for `pauseSeconds` (the ticks of the
  // pause bring no record) and goes on where it stopped. Returns the next
  // record's number.
  async pace(record, first, seconds, { pauseAt = Infinity, pauseSeconds = 0 } = {}) {
    const start = performance.now();
    const count = Math.round(seconds * RATE);
    const beforePause = Math.round(pauseAt * RATE);
    const due = (t) => {
      if (t < pauseAt) return Math.floor(t * RATE) + 1;
      if (t < pauseAt + pauseSeconds) return beforePause;
      return beforePause + Math.floor((t - pauseAt - pauseSeconds) * RATE) + 1;
    };
    let sent = 0;
    while (sent < count) {
      const until = Math.min(count, due((performance.now() - start) / 1000));
      const batch = [];
      for (; sent < until; sent++) batch.push(record(first + sent));
      if (batch.length) await this.send(batch);
      await new Promise((r) => setTimeout(r, 4));
    }
    return first + count;
  }
  async close() {
    if (this.client) this.client.destroy();
    this.server.close();
  }
}

// halvik-scope with --serve on a free port and its files in a new folder;
// resolves once it says where its page is.
export async function startScope(args) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'halvik-scope-page-'));
  const child = spawn(process.env.HALVIK_SCOPE,
    ['--serve', '0', '--csv', path.join(dir, 'run.csv'), '--svg', path.join(dir, 'run.svg'), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = await waitFor('the live page\'s address', () => output.match(/live page at (http:\S+)/)?.[1], 10000);
  return {
    url, dir, child,
    output: () => output,
    // SIGTERM, as Ctrl-C; the exit code.
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      return child.exitCode;
    },
    remove() { rmSync(dir, { recursive: true, force: true }); },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // The machine has no network but the loopback: nothing in the background.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
