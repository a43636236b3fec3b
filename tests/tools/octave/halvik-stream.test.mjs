// tools/halvik_stream.m run by Debian's Octave against stand-in stream
// servers; the checks on the matrices it returns are in check_halvik_stream.m.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { streamBytes } from '../browser/stream.mjs';

const record = (k) => [k, -k / 2, k / 1000, k + 0.25];
const records = (first, n) => Array.from({ length: n }, (_, i) => record(first + i));

async function serve(onClient) {
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    onClient(socket);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

test('halvik_stream reads the stream in Octave', async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Records 0..4999 in bursts of 999 bytes, a record cut at every burst's end.
  const whole = await serve(async (socket) => {
    const bytes = streamBytes(records(0, 5000));
    for (let at = 0; at < bytes.length && !socket.destroyed; at += 999) {
      socket.write(bytes.subarray(at, at + 999));
      await sleep(2);
    }
  });
  // One client at a time: the second is served only once the first has gone,
  // as the controller does.
  let serving = null;
  const waiting = [];
  const behind = await serve((socket) => {
    if (serving) {
      waiting.push(socket);
      return;
    }
    serving = socket;
  });
  const first = net.connect(behind.address().port, '127.0.0.1');
  first.on('error', () => {});
  const ended = await serve((socket) => socket.end(streamBytes(records(0, 100))));
  const silent = await serve(() => {});

  const here = path.dirname(new URL(import.meta.url).pathname);
  const tools = path.resolve(here, '../../../tools');
  const ports = [whole, behind, ended, silent].map((s) => s.address().port);
  const octave = spawn(process.env.OCTAVE || 'octave',
    ['--no-window-system', '--quiet', '--norc', '--eval',
      `addpath('${tools}'); addpath('${here}'); check_halvik_stream(${ports.join(', ')})`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(octave, 'exit');
  let output = '';
  octave.stdout.on('data', (d) => { output += d; });
  octave.stderr.on('data', (d) => { output += d; });
  // The first client reads for three seconds, then leaves; the waiting one
  // gets the stream from then on.
  await sleep(3000);
  first.destroy();
  for (const socket of waiting) socket.write(streamBytes(records(0, 300)));
  const [code] = await exited;
  for (const s of [whole, behind, ended, silent]) {
    s.close();
  }
  for (const socket of waiting) socket.destroy();
  assert.equal(code, 0, output);
  assert.match(output, /halvik_stream: connected, waiting for the stream/);
  assert.match(output, /halvik_stream: all checks passed/);
});
