// The live page in Debian's chromium, fed by the recorder from a stand-in
// stream server that sends known records.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { RATE, StreamServer, launchBrowser, startScope, waitFor } from './support.mjs';

const SPIKE = 5000; // phi's one-record spike, which the decimated chart must keep
function record(k) {
  // phi: milliradians, as the camera's noise shows it, in steps finer than
  // three decimals
  return [k * 0.5, (k % 200 < 100 ? 1 : -1) * 0.25, Math.sin(k / 400), k === SPIKE ? 7.5 : 0.003 * Math.sin(k / 37)];
}
const SIGNALS = ['aCmd', 'genMomentum', 'pos', 'phi'];

describe('live page', () => {
  let stream, scope, browser, page;
  let sent = 0; // records sent so far

  const view = () => page.evaluate(() => window.halvikScope.view());
  const chart = () => page.evaluate(() => window.halvikScope.chart());
  const shownValues = () => page.evaluate((names) => names.map((n) => document.getElementById(`value-${n}`).dataset.value), SIGNALS);
  const status = (id, key) => page.evaluate(([i, k]) => document.getElementById(i).dataset[k], [id, key]);
  async function sendUpTo(count) {
    const records = [];
    for (; sent < count; sent++) records.push(record(sent));
    await stream.send(records);
  }
  async function windowSeconds(seconds) {
    await page.selectOption('#window', String(seconds));
  }

  before(async () => {
    // The recorder starts before the stream listens: the page shows it waiting.
    stream = new StreamServer();
    const port = await stream.listen();
    await stream.close();
    scope = await startScope(['--port', String(port)]);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1200, height: 900 }, acceptDownloads: true });
    await page.goto(scope.url);
    await waitFor('the waiting state', async () => (await status('state', 'state')) === 'waiting');
    stream = new StreamServer();
    await stream.listen(port);
    await sendUpTo(1);  // connected, the recorder waits for the first record
    await waitFor('the receiving state', async () => (await status('state', 'state')) === 'receiving');
  });

  after(async () => {
    await browser?.close();
    await stream?.close();
    if (scope) {
      assert.equal(await scope.stop(), 0, scope.output());
      scope.remove();
    }
  });

  it('shows the last record sent as the latest values', async () => {
    await sendUpTo(9000);
    await waitFor('the last record on the page', async () => (await view()).end === 8999);
    assert.deepEqual((await shownValues()).map(Number), record(8999));
  });

  it('holds the records of its window in the chart, spikes included', async () => {
    for (const seconds of [10, 2]) {
      await windowSeconds(seconds);
      const first = 9000 - seconds * RATE;
      await waitFor(`the ${seconds} s window drawn`, async () => (await chart()).x[0] === first / RATE);
      assert.deepEqual(await view(), { begin: first, end: 8999, count: seconds * RATE });
      const c = await chart();
      assert.deepEqual(c.x, [first / RATE, 8999 / RATE]);
      for (let s = 0; s < 4; s++) {
        const values = [];
        for (let k = first; k < 9000; k++) values.push(record(k)[s]);
        assert.equal(c.series[s].min, Math.min(...values), SIGNALS[s]);
        assert.equal(c.series[s].max, Math.max(...values), SIGNALS[s]);
      }
      // 10 s is more records than pixel columns: drawn decimated.
      if (seconds === 10) assert.ok(c.points < 8000, `${c.points} points`);
    }
  });

  it('downloads exactly the records of the window as CSV', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const lines = readFileSync(await download.path(), 'utf8').trimEnd().split('\n');
    assert.equal(lines[0], 'sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad');
    assert.equal(lines.length, 1 + 2 * RATE);
    lines.slice(1).forEach((line, i) => {
      const k = 9000 - 2 * RATE + i;
      const cells = line.split(',');
      assert.equal(Number(cells[0]), k);
      assert.equal(cells[1], (k / RATE).toFixed(5));
      assert.deepEqual(cells.slice(2).map(Number), record(k), line);
    });
  });

  it('stops while paused and goes on when resumed', async () => {
    await page.click('#pause');
    const frozen = { view: await view(), chart: await chart(), values: await shownValues() };
    await sendUpTo(9800);
    await waitFor('the recorder to count the new records', async () =>
      (await page.textContent('#records')).startsWith('9800 records'));
    await page.waitForTimeout(300); // frames enough to draw what came
    assert.deepEqual(await view(), frozen.view);
    assert.deepEqual(await chart(), frozen.chart);
    assert.deepEqual(await shownValues(), frozen.values);
    await page.click('#pause');
    await waitFor('the live view again', async () => (await view()).end === 9799);
  });

  it('lays the signals out in panes or overlaid, each shown or hidden', async () => {
    const panes = () => page.$$eval('.pane', (ps) => ps.map((p) => ({ signals: p.dataset.signals, hidden: p.classList.contains('hidden') })));
    assert.equal((await panes()).length, 4);
    await page.uncheck('#show-phi');
    assert.deepEqual((await panes()).find((p) => p.signals === 'phi').hidden, true);
    await page.check('#overlay');
    assert.deepEqual(await panes(), [{ signals: 'aCmd genMomentum pos phi', hidden: false }]);
    await page.check('#show-phi');
    await page.uncheck('#overlay');
  });

  it('labels each value axis with distinct ticks that its title leaves room for', async () => {
    for (const overlaid of [false, true]) {
      if (overlaid) await page.check('#overlay');
      await page.waitForTimeout(300); // a frame or two
      const axes = (await page.evaluate(() => window.halvikScope.axes())).flat();
      assert.equal(axes.length, 4);
      axes.forEach((a, s) => {
        const what = `${SIGNALS[s]}${overlaid ? ', overlaid' : ''}: ${a.labels.join(' ')}`;
        assert.ok(a.labels.length >= 3, what);
        assert.equal(new Set(a.labels).size, a.labels.length, what);
        assert.ok(a.fits, what);
      });
    }
    await page.uncheck('#overlay');
  });

  it('saves an image of the chart', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#image')]);
    const png = readFileSync(await download.path());
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });

  it('shows a pause in the stream as one gap', async () => {
    // 3 s at 800 a second, with a pause of 250 ms, 200 ticks, halfway. The
    // idle time since the records above is a gap of its own, shown once the
    // paced records have come for a while.
    const gapsShown = async () => ({
      gaps: Number(await status('gaps', 'gaps')),
      missing: Number(await status('gaps', 'missingTicks')),
    });
    const paced = stream.pace(record, sent, 3.0, { pauseAt: 1.5, pauseSeconds: 0.25 });
    await page.waitForTimeout(1200);
    const before = await gapsShown();
    sent = await paced;
    await waitFor('the gap', async () => (await gapsShown()).gaps > before.gaps);
    await page.waitForTimeout(600);
    const after = await gapsShown();
    assert.equal(after.gaps, before.gaps + 1);
    assert.ok(Math.abs(after.missing - before.missing - 200) <= 3, `${after.missing - before.missing} ticks`);
    assert.match(await page.textContent('#gaps'), /^\d+ gaps? \(\d+ ticks without a record\)$/);
    assert.match(await page.textContent('#rate'), /^\d+ records\/s$/);
  });
});

// A recorder restarted on the same page port (or recording a new controller
// run) numbers its records from 0 again: the page, reconnected, shows them as
// a new series rather than taking them for a history it has seen.
describe('live page across recorders', () => {
  it('starts a new series when another recorder serves the page', async () => {
    const stream = new StreamServer();
    const streamPort = await stream.listen();
    let scope = await startScope(['--port', String(streamPort)]);
    const pagePort = new URL(scope.url).port;
    const browser = await launchBrowser();
    let next = null;
    try {
      const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
      const view = () => page.evaluate(() => window.halvikScope.view());
      await page.goto(scope.url);
      await stream.send(Array.from({ length: 2000 }, (_, k) => record(k)));
      await waitFor('the first run on the page', async () => (await view()).end === 1999);
      assert.equal(await scope.stop(), 0, scope.output());
      scope.remove();
      await stream.close();

      next = new StreamServer();
      await next.listen(streamPort);
      scope = await startScope(['--serve', pagePort, '--port', String(streamPort)]);
      await next.send(Array.from({ length: 300 }, (_, k) => record(k)));
      await waitFor('the new run on the page', async () => (await view()).end === 299, 30000);
      assert.equal((await view()).count, 300);
      // The latest values are drawn with the page's next frame, which a
      // loaded machine may give some time after the records came.
      const shown = () => page.evaluate((names) => names.map((n) => Number(document.getElementById(`value-${n}`).dataset.value)), SIGNALS);
      const last = JSON.stringify(record(299));
      await waitFor('the new run\'s latest values', async () => JSON.stringify(await shown()) === last)
        .catch(async (e) => { assert.deepEqual(await shown(), record(299)); throw e; });
      // A second at the stream's rate, then at once its end: the recorder's
      // last word has the rate of that second, but nothing comes after it.
      await next.pace(record, 300, 1.0);
      await next.close();
      next = null;
      await waitFor('the end', async () => (await page.evaluate(() => document.getElementById('state').dataset.state)) === 'ended');
      await page.waitForTimeout(600); // more status events
      assert.equal(await page.textContent('#rate'), '0 records/s');
    } finally {
      await browser.close();
      await scope.stop();
      scope.remove();
      // A server left listening would keep this test's process from its end.
      if (next) await next.close();
    }
  });
});
