// What the live page's browser tests share: the recorder as a child process,
// the stand-in stream server, and Debian's chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

// playwright-core is installed by the build into its own tree.
const { chromium } = createRequire(path.join(process.env.HALVIK_TEST_MODULES, 'package.json'))('playwright-core');

export { RATE, StreamServer, streamBytes, waitFor } from './stream.mjs';
import { waitFor } from './stream.mjs';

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
