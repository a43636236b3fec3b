// The real controller on the simulated rig, watched through the live page
// from the recorder's start, before the controller's, to the quit: the page
// waits, receives while the object is released and balanced, and shows the
// end. Set HALVIK_SCREENSHOT to a file name to keep a picture of the page
// while the object balances.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { launchBrowser, startScope, waitFor } from './support.mjs';

let controller, scope, browser;
after(async () => {
  await browser?.close();
  if (controller && controller.exitCode === null && controller.signalCode === null) controller.kill('SIGKILL');
  if (scope) {
    await scope.stop();
    scope.remove();
  }
});

test('the scope watches a balancing run from start-up to the quit', async () => {
  scope = await startScope([]); // the controller's stream on 127.0.0.1:3100
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(scope.url);
  const state = () => page.evaluate(() => document.getElementById('state').dataset.state);
  await waitFor('the waiting state', async () => (await state()) === 'waiting');

  controller = spawn(process.env.HALVIK_BINARY, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let console_ = '';
  controller.stdout.on('data', (d) => { console_ += d; });
  controller.stderr.on('data', (d) => { console_ += d; });
  const printed = (text, ms = 30000) => waitFor(`"${text}" from the controller`, () => console_.includes(text), ms);

  await printed('camera is ON.');
  await waitFor('the receiving state', async () => (await state()) === 'receiving');
  await new Promise((r) => setTimeout(r, 1000));
  controller.stdin.write('m\n'); // the object is released and balanced
  const released = await page.evaluate(() => window.halvikScope.view().end);
  // Six seconds of the stream after the release: the hand has moved to its
  // target and the object balances there.
  await waitFor('six seconds of balancing', async () =>
    (await page.evaluate(() => window.halvikScope.view().end)) >= released + 6 * 800, 60000);
  await page.selectOption('#window', '10');
  await page.waitForTimeout(300);
  if (process.env.HALVIK_SCREENSHOT) await page.screenshot({ path: path.resolve(process.env.HALVIK_SCREENSHOT) });

  const phi = Number(await page.evaluate(() => document.getElementById('value-phi').dataset.value));
  assert.ok(Math.abs(phi) < 0.05, `phi ${phi} rad`);
  assert.match(await page.textContent('#rate'), /^\d+ records\/s$/);
  assert.ok((await page.evaluate(() => window.halvikScope.view().count)) > 0);

  controller.stdin.write('q\n');
  const [code] = await once(controller, 'exit');
  assert.equal(code, 0, console_);
  await waitFor('the ended state', async () => (await state()) === 'ended');
  const records = Number((await page.textContent('#records')).match(/^(\d+) records/)[1]);
  assert.equal(await scope.stop(), 0, scope.output());
  // The recorder's CSV holds every record the page counted.
  const rows = readFileSync(path.join(scope.dir, 'run.csv'), 'utf8').trimEnd().split('\n').length - 1;
  assert.equal(rows, records);
});
