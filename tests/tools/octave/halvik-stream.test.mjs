// tools/halvik_stream.m run by Debian's Octave against stand-in stream
// servers; the checks on the matrices it returns are in check_halvik_stream.m.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { test } from 'node:test';

import { readerServers } from '../browser/stream.mjs';

test('halvik_stream reads the stream in Octave', async () => {
  const servers = await readerServers();
  const here = path.dirname(new URL(import.meta.url).pathname);
  const tools = path.resolve(here, '../../../tools');
  const { whole, behind, ended, silent } = servers.ports;
  const octave = spawn(process.env.OCTAVE || 'octave',
    ['--no-window-system', '--quiet', '--norc', '--eval',
      `addpath('${tools}'); addpath('${here}'); check_halvik_stream(${[whole, behind, ended, silent].join(', ')})`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(octave, 'exit');
  let output = '';
  octave.stdout.on('data', (d) => { output += d; });
  octave.stderr.on('data', (d) => { output += d; });
  // Once the reader waits behind it, the first client reads for three more
  // seconds, then leaves; the waiting one gets the stream from then on.
  // A reader that ends before it waits is answered by the checks below.
  await Promise.race([servers.waiterArrived, exited]);
  await new Promise((r) => setTimeout(r, 3000));
  servers.release();
  const [code] = await exited;
  servers.close();
  assert.equal(code, 0, output);
  assert.match(output, /halvik_stream: connected, waiting for the stream/);
  assert.match(output, /halvik_stream: all checks passed/);
});
