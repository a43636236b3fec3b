// tools/halvik_stream.m run by Debian's Octave against stand-in stream
// servers; the checks on the matrices it returns are in check_halvik_stream.m.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { runReader } from '../browser/stream.mjs';

test('halvik_stream reads the stream in Octave', async () => {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const tools = path.resolve(here, '../../../tools');
  const { code, output } = await runReader(process.env.OCTAVE || 'octave', ({ whole, behind, ended, silent }) => [
    '--no-window-system', '--quiet', '--norc', '--eval',
    `addpath('${tools}'); addpath('${here}'); check_halvik_stream(${[whole, behind, ended, silent].join(', ')})`]);
  assert.equal(code, 0, output);
  assert.match(output, /halvik_stream: connected, waiting for the stream/);
  assert.match(output, /halvik_stream: all checks passed/);
});
