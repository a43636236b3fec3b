// halvik-scope's live page: the four signals of the controller's stream as a
// strip chart. Every record comes from the recorder (Server-Sent Events on
// /events); the chart draws each pixel column's lowest and highest value, so
// that no spike is hidden, once per frame of the browser.
'use strict';
(function () {
  const RATE = 800; // records per second, one per control cycle
  const SIGNALS = [
    { name: 'aCmd', unit: 'rad/s\u00b2', color: '#1f77b4' },
    { name: 'genMomentum', unit: '-', color: '#d62728' },
    { name: 'pos', unit: 'rad', color: '#2ca02c' },
    { name: 'phi', unit: 'rad', color: '#9467bd' },
  ];
  const KEEP = 31 * RATE; // the longest window and a second
  const CSV_HEADER = 'sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad';
  const STATES = { waiting: 'waiting for the controller', receiving: 'receiving', ended: 'ended' };

  // The latest records, sample numbers rising; twice the records kept, so
  // that the oldest are cut away only now and then.
  class Store {
    constructor() {
      this.capacity = 2 * KEEP;
      this.samples = new Float64Array(this.capacity);
      this.values = SIGNALS.map(() => new Float64Array(this.capacity));
      this.length = 0;
    }
    last() { return this.length ? this.samples[this.length - 1] : -1; }
    clear() { this.length = 0; }
    push(sample, row) {
      if (sample <= this.last()) return; // a reconnection's history holds records seen already
      if (this.length === this.capacity) {
        const drop = this.length - KEEP;
        this.samples.copyWithin(0, drop, this.length);
        for (const v of this.values) v.copyWithin(0, drop, this.length);
        this.length -= drop;
      }
      const i = this.length++;
      this.samples[i] = sample;
      for (let s = 0; s < SIGNALS.length; s++) this.values[s][i] = row[s] === null ? NaN : row[s];
    }
    // The first index whose sample is at least `sample`.
    lowerBound(sample) {
      let lo = 0, hi = this.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.samples[mid] < sample) lo = mid + 1; else hi = mid;
      }
      return lo;
    }
    // The records of samples begin..end; `copy` when they must outlive the store's
    // next cut (a paused view).
    view(begin, end, copy) {
      const from = this.lowerBound(begin), to = this.lowerBound(end + 1);
      const cut = (a) => copy ? a.slice(from, to) : a.subarray(from, to);
      return { begin, end, samples: cut(this.samples), values: this.values.map(cut) };
    }
  }

  const store = new Store();
  const el = (id) => document.getElementById(id);
  let windowSeconds = Number(el('window').value);
  let paused = null; // the frozen view while paused
  let overlay = false;
  const visible = SIGNALS.map(() => true);
  let charts = [];
  let plotted = null; // the data last drawn, for the tests and the image
  let dirty = true;

  function currentView() {
    if (paused) return paused;
    const end = store.last();
    return store.view(end - windowSeconds * RATE + 1, end, false);
  }

  // Per pixel column, the lowest and the highest value of each signal, in the
  // order they came; every record where there are fewer than two per column.
  function decimate(view, columns) {
    const n = view.samples.length;
    const xs = [];
    const ys = SIGNALS.map(() => []);
    const value = (v) => (Number.isFinite(v) ? v : null);
    if (n <= 2 * columns) {
      for (let i = 0; i < n; i++) {
        xs.push(view.samples[i] / RATE);
        for (let s = 0; s < SIGNALS.length; s++) ys[s].push(value(view.values[s][i]));
      }
      return [xs, ...ys];
    }
    const perColumn = (view.end - view.begin + 1) / columns;
    let i = 0;
    for (let c = 0; c < columns && i < n; c++) {
      const columnEnd = view.begin + (c + 1) * perColumn;
      let j = i;
      while (j < n && view.samples[j] < columnEnd) j++;
      if (j === i) continue;
      xs.push(view.samples[i] / RATE, view.samples[j - 1] / RATE);
      for (let s = 0; s < SIGNALS.length; s++) {
        const v = view.values[s];
        let lo = -1, hi = -1;
        for (let k = i; k < j; k++) {
          if (!Number.isFinite(v[k])) continue;
          if (lo < 0 || v[k] < v[lo]) lo = k;
          if (hi < 0 || v[k] > v[hi]) hi = k;
        }
        if (lo < 0) ys[s].push(null, null);
        else if (lo <= hi) ys[s].push(v[lo], v[hi]);
        else ys[s].push(v[hi], v[lo]);
      }
      i = j;
    }
    return [xs, ...ys];
  }

  // Tick labels with as many decimals as the step between ticks needs, so
  // that no two ticks read alike (the default keeps three).
  function decimalsOf(step) {
    for (let d = 0; d < 15; d++) {
      const scaled = step * 10 ** d;
      if (Math.abs(scaled - Math.round(scaled)) < 1e-6 * scaled) return d;
    }
    return 15;
  }
  function tickLabels(u, splits, axis, space, step) {
    const d = decimalsOf(step);
    return splits.map((v) => (Math.abs(v) < step / 2 ? 0 : v).toFixed(d));
  }
  // Each axis as wide as its longest tick label, so that its title, drawn
  // beyond it, never covers the labels.
  function axisSize(u, labels, axis, cycle) {
    const a = u.axes[axis];
    if (cycle > 1) return a._size;
    let size = a.ticks.size + a.gap;
    const longest = (labels || []).reduce((l, v) => (v.length > l.length ? v : l), '');
    if (longest) {
      u.ctx.font = a.font[0];
      size += u.ctx.measureText(longest).width / devicePixelRatio;
    }
    return Math.ceil(size);
  }

  let xRange = [0, 1];
  function chartOptions(width, height, signals) {
    const scales = { x: { time: false, range: () => xRange } };
    const series = [{ label: 'time [s]' }];
    const axes = [{ label: 'time [s]' }];
    signals.forEach((s, k) => {
      const sig = SIGNALS[s];
      scales[sig.name] = { auto: true };
      series.push({ label: sig.name, scale: sig.name, stroke: sig.color, width: 1, points: { show: false }, show: visible[s] });
      axes.push({ scale: sig.name, label: `${sig.name} [${sig.unit}]`, stroke: overlay ? sig.color : '#222',
                  side: overlay && k % 2 ? 1 : 3, grid: { show: k === 0 }, values: tickLabels, size: axisSize,
                  space: 16 });  // room for three ticks or more in a pane, whatever the range
    });
    return { width, height, scales, series, axes, legend: { show: false }, cursor: { drag: { x: false, y: false } } };
  }

  function makeCharts() {
    for (const c of charts) c.u.destroy();
    const box = el('charts');
    box.innerHTML = '';
    charts = [];
    const width = Math.max(300, box.clientWidth);
    const groups = overlay ? [[0, 1, 2, 3]] : SIGNALS.map((_, s) => [s]);
    for (const signals of groups) {
      const pane = document.createElement('div');
      pane.className = 'pane';
      pane.dataset.signals = signals.map((s) => SIGNALS[s].name).join(' ');
      box.appendChild(pane);
      const height = overlay ? 600 : 190;
      const u = new uPlot(chartOptions(width, height, signals), [[], ...signals.map(() => [])], pane);
      charts.push({ u, signals, pane });
    }
    showHidden();
    dirty = true;
  }

  function showHidden() {
    for (const c of charts) {
      if (overlay) c.signals.forEach((s, k) => c.u.setSeries(k + 1, { show: visible[s] }));
      else c.pane.classList.toggle('hidden', !visible[c.signals[0]]);
    }
  }

  function formatValue(v) { return Number.isFinite(v) ? v.toPrecision(6) : 'nan'; }

  function draw() {
    const view = currentView();
    const n = view.samples.length;
    xRange = [view.begin / RATE, view.end / RATE];
    const columns = Math.max(1, Math.floor(charts.length ? charts[0].u.bbox.width / devicePixelRatio : 800));
    plotted = decimate(view, columns);
    for (const c of charts) c.u.setData([plotted[0], ...c.signals.map((s) => plotted[s + 1])]);
    SIGNALS.forEach((sig, s) => {
      const out = el(`value-${sig.name}`);
      const v = n ? view.values[s][n - 1] : NaN;
      out.textContent = n ? formatValue(v) : '\u2013';
      out.dataset.value = n ? String(v) : '';
    });
    el('shown').textContent = `${n} records in the window`;
    el('shown').dataset.count = String(n);
  }

  function frame() {
    if (dirty) {
      dirty = false;
      draw();
    }
    requestAnimationFrame(frame);
  }

  function download(name, blob) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  function windowCsv() {
    const view = currentView();
    const lines = [CSV_HEADER];
    for (let i = 0; i < view.samples.length; i++) {
      const sample = view.samples[i];
      const row = [String(sample), (sample / RATE).toFixed(5)];
      for (let s = 0; s < SIGNALS.length; s++) {
        const v = view.values[s][i];
        row.push(Number.isNaN(v) ? 'nan' : String(v));
      }
      lines.push(row.join(','));
    }
    return lines.join('\n') + '\n';
  }

  function chartImage(done) {
    const shown = charts.filter((c) => !c.pane.classList.contains('hidden'));
    const canvases = shown.map((c) => c.u.ctx.canvas);
    const out = document.createElement('canvas');
    out.width = Math.max(1, ...canvases.map((c) => c.width));
    out.height = Math.max(1, canvases.reduce((h, c) => h + c.height, 0));
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, out.width, out.height);
    let y = 0;
    for (const c of canvases) {
      ctx.drawImage(c, 0, y);
      y += c.height;
    }
    out.toBlob(done, 'image/png');
  }

  // The controls and the values beside the chart.
  function buildPage() {
    const values = el('values');
    SIGNALS.forEach((sig, s) => {
      const box = document.createElement('div');
      box.className = 'signal';
      box.innerHTML = `<div class="name" style="color:${sig.color}">${sig.name} [${sig.unit}]</div>` +
        `<div class="value" id="value-${sig.name}">\u2013</div>` +
        `<label><input type="checkbox" id="show-${sig.name}" checked> shown</label>`;
      values.appendChild(box);
      el(`show-${sig.name}`).addEventListener('change', (e) => {
        visible[s] = e.target.checked;
        showHidden();
        dirty = true;
      });
    });
    el('window').addEventListener('change', (e) => {
      windowSeconds = Number(e.target.value);
      if (paused) paused = store.view(paused.end - windowSeconds * RATE + 1, paused.end, true);
      dirty = true;
    });
    el('pause').addEventListener('click', () => {
      if (paused) {
        paused = null;
      } else {
        const end = store.last();
        paused = store.view(end - windowSeconds * RATE + 1, end, true);
      }
      el('pause').textContent = paused ? 'Resume' : 'Pause';
      dirty = true;
    });
    el('overlay').addEventListener('change', (e) => {
      overlay = e.target.checked;
      makeCharts();
    });
    el('csv').addEventListener('click', () => download('halvik-scope-window.csv', new Blob([windowCsv()], { type: 'text/csv' })));
    el('image').addEventListener('click', () => chartImage((blob) => download('halvik-scope.png', blob)));
    let resizing = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizing);
      resizing = setTimeout(makeCharts, 200);
    });
  }

  function showStatus(status) {
    const state = el('state');
    state.textContent = STATES[status.state] || status.state;
    state.className = `state ${status.state}`;
    state.dataset.state = status.state;
    // Once the stream has ended nothing comes: no rate, whatever the last was.
    el('rate').textContent = `${status.state === 'receiving' ? status.rate.toFixed(0) : 0} records/s`;
    const gaps = el('gaps');
    gaps.dataset.gaps = String(status.gaps);
    gaps.dataset.missingTicks = String(status.missingTicks);
    gaps.textContent = status.gaps === 0 ? 'no gaps'
      : `${status.gaps} gap${status.gaps === 1 ? '' : 's'} (${status.missingTicks} ticks without a record)`;
    gaps.classList.toggle('some', status.gaps > 0);
    el('records').textContent = `${status.records} records` + (status.dropped ? `, ${status.dropped} not shown (page behind)` : '');
  }

  let run = null; // the recorder whose records the store holds
  function connect() {
    const events = new EventSource('events');
    // Each connection to the recorder begins with its run. Another recorder
    // (restarted, or recording a new controller run) numbers its records
    // from 0 again: its records are a new series, not a history seen before.
    events.addEventListener('hello', (e) => {
      const id = JSON.parse(e.data).run;
      if (run !== null && id !== run) store.clear();
      run = id;
      dirty = true;
    });
    events.addEventListener('records', (e) => {
      const run = JSON.parse(e.data);
      run.rows.forEach((row, i) => store.push(run.first + i, row));
      if (!paused) dirty = true;
    });
    events.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
    events.addEventListener('error', () => {
      const state = el('state');
      if (state.dataset.state !== 'ended') {
        state.textContent = 'no connection to the recorder';
        state.className = 'state gone';
        state.dataset.state = 'gone';
      }
    });
  }

  // For the page's tests: what is on screen.
  window.halvikScope = {
    view() {
      const v = currentView();
      return { begin: v.begin, end: v.end, count: v.samples.length };
    },
    chart() {
      const c = charts[0];
      const series = SIGNALS.map((_, s) => {
        const ys = plotted ? plotted[s + 1].filter((y) => y !== null) : [];
        return { min: Math.min(...ys), max: Math.max(...ys), points: ys.length };
      });
      return { x: [c.u.scales.x.min, c.u.scales.x.max], points: plotted ? plotted[0].length : 0, series };
    },
    csv: windowCsv,
    // Each chart's value axes: their tick labels, and whether the longest
    // fits in the room left for it before the axis title.
    axes() {
      return charts.map((c) => c.u.axes.slice(1).map((a) => {
        const labels = a._values || [];
        c.u.ctx.font = a.font[0];
        const widest = Math.max(0, ...labels.map((v) => c.u.ctx.measureText(v).width / devicePixelRatio));
        return { labels, fits: widest <= a._size - a.ticks.size - a.gap + 0.5 };
      }));
    },
  };

  buildPage();
  makeCharts();
  connect();
  requestAnimationFrame(frame);
})();
