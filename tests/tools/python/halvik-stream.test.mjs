// tools/halvik_stream.py, as a module and from the command line, against the
// same stand-in stream servers as the MATLAB/Octave reader; the checks are in
// check_halvik_stream.py.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { test } from 'node:test';

import { readerServers } from '../browser/stream.mjs';

test('halvik_stream.py reads the stream', async () => {
  const servers = await readerServers();
  const here = path.dirname(new URL(import.meta.url).pathname);
  const tools = path.resolve(here, '../../../tools');
  const { whole, behind, ended, silent } = servers.ports;
  const python = spawn(process.env.PYTHON || 'python3',
    [path.join(here, 'check_halvik_stream.py'), tools, String(whole), String(behind), String(ended), String(silent)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(python, 'exit');
  let output = '';
  python.stdout.on('data', (d) => { output += d; });
  python.stderr.on('data', (d) => { output += d; });
  // Once the reader waits behind it, the first client of `behind` reads for
  // three more seconds, then leaves.
  // A reader that ends before it waits is answered by the checks below.
  await Promise.race([servers.waiterArrived, exited]);
  await new Promise((r) => setTimeout(r, 3000));
  servers.release();
  const [code] = await exited;
  servers.close();
  assert.equal(code, 0, output);
  assert.match(output, /halvik_stream: connected, waiting for the stream/);
  assert.match(output, /halvik_stream.py: all checks passed/);
});
