// tools/halvik_stream.py, as a module and from the command line, against the
// same stand-in stream servers as the MATLAB/Octave reader; the checks are in
// check_halvik_stream.py.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { runReader } from '../browser/stream.mjs';

test('halvik_stream.py reads the stream', async () => {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const tools = path.resolve(here, '../../../tools');
  const { code, output } = await runReader(process.env.PYTHON || 'python3', ({ whole, behind, ended, silent }) => [
    path.join(here, 'check_halvik_stream.py'), tools, String(whole), String(behind), String(ended), String(silent)]);
  assert.equal(code, 0, output);
  assert.match(output, /halvik_stream: connected, waiting for the stream/);
  assert.match(output, /halvik_stream.py: all checks passed/);
});
