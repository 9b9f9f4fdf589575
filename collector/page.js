// The collector's live page. It asks /api/changes twice a second for what
// the collector took since the last answer, keeps the last 15 minutes of
// every series (within the collector's limits) and draws them with
// Chart.js. Every name and value from the events reaches the document as
// text (textContent, or drawn on a canvas), never as markup.
'use strict';

(() => {
  const POLL_MS = 500;
  const PALETTE = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf',
                   '#7f7f7f', '#bcbd22'];
  const OWN = 'write_vorlan';
  const TASKS = 'taskwatch';
  const PROCESS_DIMS = ['pid', 'user', 'process_name'];

  // The own-values panel of one host: charts of these metrics. The delivery
  // health's charts show once a writer reports it; an older one's panel
  // stays as it was.
  const OWN_CHARTS = [
    {title: 'Queue (batches)', names: ['queue_length.memory', 'queue_length.spool']},
    {title: 'Queue (bytes)', names: ['bytes.memory', 'bytes.spool']},
    {title: 'Events per second: sent and dropped', prefixes: ['total_events.']},
    {title: 'Seconds since the last successful send', names: ['duration.since_last_success.seconds']},
    {title: 'Live lag and backlog age (seconds)', names: ['duration.live_lag.seconds', 'duration.backlog_age.seconds'],
     health: true},
    {title: 'Requests in flight', names: ['requests.in_flight'], health: true, zero: true},
  ];
  const OWN_LABELS = {
    'duration.live_lag.seconds': 'live lag', 'duration.backlog_age.seconds': 'backlog age',
    'requests.in_flight': 'in flight',
  };
  // write_vorlan's delivery state: 0 ok, 1 degraded, 2 failing.
  const DELIVERY_STATES = [
    {word: 'ok', meaning: 'delivering, with no backlog and no refusal in the last minute'},
    {word: 'degraded', meaning: 'delivering with a backlog, or the collector refused something in the last minute'},
    {word: 'failing', meaning: 'events wait and nothing was delivered for over a minute (or twice RetryMaxDelay)'},
  ];

  const state = {
    run: 0,
    cursor: 0,
    now: Date.now() / 1000,
    oldest: Date.now() / 1000,
    window: 900,
    limits: {series: 1000, points: 1000},
    counts: null,
    series: new Map(),  // id -> series
    hosts: new Map(),  // host -> {series: Set, common: Map(key -> value text)}
    filter: [],
    failing: 0,
  };

  // --- small helpers ---------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  // An element with text content only.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  const pad = (n) => String(n).padStart(2, '0');
  function hms(t) {
    const d = new Date(t * 1000);
    return pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
  }

  function num(v, digits = 2) {
    if (v === undefined || v === null || !isFinite(v)) return '-';
    if (Math.abs(v) >= 1e9) return v.toExponential(3);
    return v.toLocaleString('en-US', {maximumFractionDigits: digits});
  }

  // Seconds as a person reads them: "12.5 s", "4 min 10 s", "3 h 5 min".
  function seconds(v) {
    if (v === undefined || v === null || !isFinite(v)) return '-';
    if (Math.abs(v) < 120) return num(v, 1) + ' s';
    const whole = Math.round(v);
    if (Math.abs(whole) < 7200) return Math.trunc(whole / 60) + ' min ' + Math.abs(whole % 60) + ' s';
    return num(Math.trunc(whole / 3600), 0) + ' h ' + Math.abs(Math.trunc(whole / 60) % 60) + ' min';
  }

  function bytes(v) {
    if (v === undefined) return '-';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let u = 0;
    while (Math.abs(v) >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
    return num(v, u ? 1 : 0) + ' ' + units[u];
  }

  const dimText = (k, v) => k + '=' + (typeof v === 'string' ? v : JSON.stringify(v));
  const last = (s) => s.pts.length ? s.pts[s.pts.length - 1] : undefined;
  const shortName = (s) => s.metric.startsWith(s.plugin + '.') ? s.metric.slice(s.plugin.length + 1) : s.metric;
  // An own value's block and name: with several write_vorlan blocks the
  // block's name (the plug-in instance) comes first, "copy.queue_length.memory".
  const OWN_TYPES =
      /^(?:(.+?)\.)?((?:queue_length|bytes|total_events|total_bytes|total_requests|response_time|duration|requests|gauge)\..*)$/;
  function ownName(s) {
    const m = shortName(s).match(OWN_TYPES);
    return m ? {block: m[1] || '', name: m[2]} : {block: '', name: shortName(s)};
  }

  // Sorted by time: values that waited in a queue arrive after newer ones.
  function insertPoint(pts, x, y) {
    if (!pts.length || x >= pts[pts.length - 1].x) { pts.push({x, y}); return; }
    let lo = 0, hi = pts.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (pts[mid].x <= x) lo = mid + 1; else hi = mid;
    }
    pts.splice(lo, 0, {x, y});
  }

  // --- the series -----------------------------------------------------------

  function hostOf(name) {
    let h = state.hosts.get(name);
    if (!h) { h = {series: new Set(), common: new Map(), dirty: true}; state.hosts.set(name, h); }
    return h;
  }

  // Dimensions every series of a host shares (env, os, ...) are said once,
  // in the host's heading, and left out of the series' labels.
  function refreshCommon(h) {
    if (!h.dirty) return;
    h.dirty = false;
    h.common = new Map();
    let first = true;
    for (const s of h.series) {
      if (first) {
        for (const [k, v] of Object.entries(s.dims)) h.common.set(k, dimText(k, v));
        first = false;
        continue;
      }
      for (const [k, t] of h.common) if (!(k in s.dims) || dimText(k, s.dims[k]) !== t) h.common.delete(k);
    }
    if (h.series.size < 2) h.common.clear();
  }

  function label(s) {
    refreshCommon(hostOf(s.host));
    const common = hostOf(s.host).common;
    const parts = Object.entries(s.dims).filter(([k]) => !common.has(k)).map(([k, v]) => dimText(k, v));
    return parts.length ? parts.join(' ') : s.metric;
  }

  function addSeries(info) {
    const s = {
      id: info.id, host: info.host, plugin: info.plugin, metric: info.metric, dims: info.dims || {}, pts: [],
      cards: new Set(),
    };
    s.text = [s.host, s.plugin, s.metric, ...Object.entries(s.dims).map(([k, v]) => dimText(k, v))]
                 .join(' ').toLowerCase();
    state.series.set(s.id, s);
    const h = hostOf(s.host);
    h.series.add(s);
    h.dirty = true;
    allSeriesCard(s).add(s);
    if (s.plugin === OWN) ownPanel(s.host, ownName(s).block).place(s);
  }

  function removeSeries(s) {
    state.series.delete(s.id);
    const h = hostOf(s.host);
    h.series.delete(s);
    h.dirty = true;
    for (const card of s.cards) card.remove(s);
  }

  // --- charts ---------------------------------------------------------------

  // Every chart spans the same time: from the oldest point held (at least a
  // minute back, at most the window) to the collector's now.
  function span() {
    const min = Math.max(state.now - state.window, Math.min(state.oldest, state.now - 60));
    const step = tickStep(state.now - min);
    return [Math.floor(min / step) * step, state.now];  // ticks on round times
  }

  // Seconds between time ticks: round ones, at most six ticks.
  function tickStep(seconds) {
    for (const s of [1, 2, 5, 10, 15, 30, 60, 120, 300, 600]) if (seconds / s <= 6) return s;
    return 900;
  }

  class Card {
    constructor(parent, title, attrs) {
      this.series = new Set();
      this.el = el('div', 'card');
      for (const [k, v] of Object.entries(attrs)) this.el.dataset[k] = v;
      this.el.append(el('h4', 'card-title', title));
      const plot = el('div', 'plot');
      this.canvas = document.createElement('canvas');
      plot.append(this.canvas);
      this.el.append(plot);
      parent.append(this.el);
      this.chart = null;
      this.membersChanged = true;
    }

    add(s) { this.series.add(s); s.cards.add(this); this.membersChanged = true; }

    remove(s) {
      this.series.delete(s);
      s.cards.delete(this);
      this.membersChanged = true;
      if (!this.series.size && this.onEmpty) this.onEmpty(this);
    }

    destroy() {
      if (this.chart) this.chart.destroy();
      this.el.remove();
    }

    shown(s) { return true; }

    draw() {
      const shown = [...this.series].filter((s) => this.shown(s)).sort((a, b) => a.id - b.id);
      const visible = shown.length > 0;
      this.el.hidden = !visible;
      this.el.dataset.series = shown.length;
      let points = 0;
      const datasets = shown.map((s, i) => {
        points += s.pts.length;
        const color = PALETTE[i % PALETTE.length];
        return {
          label: this.labelOf(s), data: s.pts.slice(), borderColor: color, backgroundColor: color,
          pointRadius: s.pts.length < 3 ? 2 : 0, borderWidth: 1.5, seriesId: s.id,
        };
      });
      this.el.dataset.points = points;
      if (!visible || typeof Chart === 'undefined') return;
      const [min, max] = span();
      if (!this.chart) {
        this.chart = new Chart(this.canvas, {
          type: 'line',
          data: {datasets},
          options: {
            animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
            interaction: {mode: 'nearest', intersect: false},
            scales: {
              x: {type: 'linear', min, max, ticks: {stepSize: tickStep(max - min), includeBounds: false,
                                                    callback: (v) => hms(v), maxRotation: 0}},
              y: {beginAtZero: Boolean(this.zero), ticks: {maxTicksLimit: 5, callback: (v) => num(v)}},
            },
            plugins: {
              legend: {display: datasets.length > 1, labels: {boxWidth: 10, font: {size: 10}}},
              tooltip: {callbacks: {title: (items) => items.length ? hms(items[0].parsed.x) + 'Z' : ''}},
            },
          },
        });
        return;
      }
      const c = this.chart;
      c.data.datasets = datasets;
      c.options.scales.x.min = min;
      c.options.scales.x.max = max;
      c.options.scales.x.ticks.stepSize = tickStep(max - min);
      c.options.plugins.legend.display = datasets.length > 1;
      c.update('none');
    }
  }

  // Every series: host, then plug-in, then one card per metric name.
  const groups = new Map();  // host -> {el, heading, plugins: Map(plugin -> {el, grid})}
  const metricCards = new Map();  // host \0 metric -> Card

  function insertSorted(parent, child, key) {
    child.dataset.sortKey = key;
    for (const other of parent.children) {
      if (other.dataset.sortKey !== undefined && other.dataset.sortKey > key) {
        parent.insertBefore(child, other);
        return;
      }
    }
    parent.append(child);
  }

  function hostGroup(host) {
    let g = groups.get(host);
    if (g) return g;
    const box = $('groups');
    for (const p of box.querySelectorAll(':scope > .empty')) p.remove();
    g = {el: el('div', 'host'), plugins: new Map()};
    g.el.dataset.host = host;
    const h = el('h3', 'host-name');
    h.append(el('span', 'label', 'host '), el('span', 'name', host));
    g.common = el('div', 'common');
    g.el.append(h, g.common);
    insertSorted(box, g.el, host);
    groups.set(host, g);
    return g;
  }

  function pluginGrid(host, plugin) {
    const g = hostGroup(host);
    let p = g.plugins.get(plugin);
    if (p) return p;
    p = {el: el('div', 'plugin')};
    p.el.dataset.plugin = plugin;
    p.el.append(el('h4', 'plugin-name', plugin));
    p.grid = el('div', 'grid');
    p.el.append(p.grid);
    insertSorted(g.el, p.el, plugin);
    g.plugins.set(plugin, p);
    return p;
  }

  function allSeriesCard(s) {
    const key = s.host + '\u0000' + s.metric;
    let card = metricCards.get(key);
    if (card) return card;
    const grid = pluginGrid(s.host, s.plugin).grid;
    card = new Card(document.createDocumentFragment(), s.metric, {host: s.host, plugin: s.plugin, metric: s.metric});
    insertSorted(grid, card.el, s.metric);
    card.shown = (m) => state.filter.every((w) => m.text.includes(w));
    card.labelOf = (m) => label(m);
    card.onEmpty = (c) => {
      metricCards.delete(key);
      c.destroy();
    };
    metricCards.set(key, card);
    return card;
  }

  // The writer's own values of one host.
  const ownPanels = new Map();

  function ownPanel(host, block) {
    const key = host + '\u0000' + block;
    let p = ownPanels.get(key);
    if (p) return p;
    const body = $('own-body');
    for (const e of body.querySelectorAll(':scope > .empty')) e.remove();
    const box = el('div', 'own-host');
    box.dataset.host = host;
    box.dataset.block = block;
    const h = el('h3', 'host-name');
    h.append(el('span', 'label', 'host '), el('span', 'name', host));
    if (block) h.append(el('span', 'label', ', block '), el('span', 'name', block));
    // The delivery health on a line of its own, above the queue's figures.
    const health = el('div', 'readout health');
    health.hidden = true;
    const readout = el('div', 'readout');
    const grid = el('div', 'grid own-grid');
    box.append(h, health, readout, grid);
    insertSorted(body, box, key);
    const cards = OWN_CHARTS.map((plot) => {
      const card = new Card(grid, plot.title, {own: plot.title, host});
      card.zero = Boolean(plot.zero);
      card.labelOf = (s) => OWN_LABELS[ownName(s).name] || ownName(s).name.replace(/^(queue_length|bytes|total_events)\./, '');
      // A reason of drops shows once something was dropped for it.
      card.shown = (s) => !ownName(s).name.startsWith('total_events.dropped') || s.pts.some((q) => q.y > 0);
      return card;
    });
    p = {
      host, block, health, readout, box,
      place(s) {
        const name = ownName(s).name;
        OWN_CHARTS.forEach((plot, i) => {
          if ((plot.names || []).includes(name) || (plot.prefixes || []).some((x) => name.startsWith(x))) cards[i].add(s);
        });
      },
      draw() {
        for (const c of cards) c.draw();
        // Six charts sit in rows of three rather than four and two.
        grid.classList.toggle('health', cards.some((c, i) => OWN_CHARTS[i].health && !c.el.hidden));
        drawOwnReadout(this);
      },
    };
    ownPanels.set(key, p);
    return p;
  }

  function ownValue(host, block, name) {
    const s = ownSeries(host, block, name);
    return s ? last(s) : undefined;
  }

  function ownSeries(host, block, name) {
    const h = state.hosts.get(host);
    if (!h) return undefined;
    for (const s of h.series) {
      if (s.plugin !== OWN) continue;
      const o = ownName(s);
      if (o.block === block && o.name === name) return s;
    }
    return undefined;
  }

  // The delivery state as a coloured badge with its word. The writer's
  // values travel through its own queue, so during an outage none arrive:
  // a state reported longer ago than three intervals (10 s at least) is
  // marked as old, with its age by the collector's clock.
  function stateItem(s) {
    const q = last(s);
    const known = Number.isInteger(q.y) && q.y >= 0 && q.y < DELIVERY_STATES.length;
    const word = known ? DELIVERY_STATES[q.y].word : 'unknown';
    const badge = el('span', 'badge state-' + word, known ? word : 'unknown (' + num(q.y) + ')');
    badge.dataset.state = String(q.y);
    badge.title = known ? word + ': ' + DELIVERY_STATES[q.y].meaning : 'a state this page does not know';
    const age = state.now - q.x;
    const parts = [badge];
    if (age > Math.max(10, 3 * interval(s))) {
      badge.classList.add('stale');
      parts.push(el('span', 'stale-note', 'no report for ' + seconds(age)));
    }
    return parts;
  }

  function readoutItems(items) {
    return items.map(([k, t]) => {
      const item = el('span', 'item');
      item.dataset.key = k;
      const value = el('span', 'v');
      if (Array.isArray(t)) value.append(...t); else value.textContent = t;
      item.append(el('span', 'k', k + ': '), value);
      return item;
    });
  }

  function drawOwnReadout(p) {
    const v = (name) => ownValue(p.host, p.block, name);
    const health = [];
    const delivery = ownSeries(p.host, p.block, 'gauge.delivery_state');
    if (delivery && delivery.pts.length) health.push(['state', stateItem(delivery)]);
    const lag = v('duration.live_lag.seconds'), backlog = v('duration.backlog_age.seconds');
    const flight = v('requests.in_flight');
    if (lag) health.push(['live lag', seconds(lag.y)]);
    if (backlog) health.push(['backlog age', backlog.y > 0 ? seconds(backlog.y) : 'none waits']);
    if (flight) health.push(['in flight', num(flight.y, 0) + (flight.y === 1 ? ' request' : ' requests')]);
    p.health.replaceChildren(...readoutItems(health));
    p.health.hidden = !health.length;
    const items = [];
    const qm = v('queue_length.memory'), qs = v('queue_length.spool');
    items.push(['in memory', qm ? num(qm.y, 0) + ' batches, ' + bytes((v('bytes.memory') || {}).y) : '-']);
    items.push(['in the spool', qs ? num(qs.y, 0) + ' batches, ' + bytes((v('bytes.spool') || {}).y) : '-']);
    const sent = v('total_events.sent');
    items.push(['sent', sent ? num(sent.y, 1) + ' events/s' : '-']);
    const h = state.hosts.get(p.host);
    const drops = [];
    for (const s of h.series) {
      if (s.plugin !== OWN) continue;
      const o = ownName(s), name = o.name;
      if (o.block !== p.block || !name.startsWith('total_events.dropped')) continue;
      const highest = s.pts.reduce((m, q) => Math.max(m, q.y), 0);
      if (highest > 0) drops.push(name.slice('total_events.dropped_'.length) + ' ' + num(highest, 1) + '/s at most');
    }
    items.push(['dropped', drops.length ? drops.join(', ') : 'none in view']);
    const since = v('duration.since_last_success.seconds');
    const took = v('response_time.last_send');
    items.push(['last successful send', since ? hms(since.x - since.y) + 'Z' + (took ? ', took ' + num(took.y, 3) + ' s' : '') +
                                             ' (' + num(since.y, 0) + ' s before the report of ' + hms(since.x) + 'Z)' : '-']);
    p.readout.replaceChildren(...readoutItems(items));
  }

  // --- taskwatch -------------------------------------------------------------

  const taskPanels = new Map();

  function taskPanel(host) {
    let p = taskPanels.get(host);
    if (p) return p;
    const body = $('tasks-body');
    for (const e of body.querySelectorAll(':scope > .empty')) e.remove();
    const box = el('div', 'task-host');
    box.dataset.host = host;
    const h = el('h3', 'host-name');
    h.append(el('span', 'label', 'host '), el('span', 'name', host));
    const counts = el('div', 'readout counts');
    const table = el('table', 'processes');
    const head = el('tr');
    for (const c of ['process', 'pid', 'user', 'CPU %', 'memory (RSS)', 'memory %', 'threads', 'last sample'])
      head.append(el('th', null, c));
    table.append(el('thead'), el('tbody'));
    table.tHead.append(head);
    box.append(h, counts, table);
    insertSorted(body, box, host);
    p = {box, counts, tbody: table.tBodies[0]};
    taskPanels.set(host, p);
    return p;
  }

  // The median gap between a series' points: the reporting interval.
  function interval(s) {
    const gaps = [];
    for (let i = Math.max(1, s.pts.length - 10); i < s.pts.length; ++i) gaps.push(s.pts[i].x - s.pts[i - 1].x);
    gaps.sort((a, b) => a - b);
    return gaps.length ? gaps[gaps.length >> 1] : 10;
  }

  function drawTasks() {
    for (const [host, h] of state.hosts) {
      const mine = [...h.series].filter((s) => s.plugin === TASKS);
      if (!mine.length) continue;
      const p = taskPanel(host);
      const counts = mine.filter((s) => s.metric.startsWith('taskwatch.count.') && s.pts.length)
                         .sort((a, b) => a.metric.localeCompare(b.metric));
      const total = counts.find((s) => s.metric === 'taskwatch.count.total');
      p.counts.replaceChildren(...counts.map((s) => {
        const item = el('span', 'item');
        item.dataset.key = s.metric;
        item.append(el('span', 'k', s.metric.slice('taskwatch.count.'.length) + ': '), el('span', 'v', num(last(s).y, 0)));
        return item;
      }));
      // A process is listed while its samples are as recent as the last
      // read's counts: one that exited, or no longer passes the filters, goes.
      const newest = total && total.pts.length ? last(total).x : Math.max(...mine.map((s) => (last(s) || {x: 0}).x));
      const recent = newest - 1.5 * (total ? interval(total) : 10);
      const procs = new Map();
      for (const s of mine) {
        if (!PROCESS_DIMS.some((k) => k in s.dims) || !s.pts.length || last(s).x < recent) continue;
        const key = PROCESS_DIMS.map((k) => dimText(k, s.dims[k])).join('\u0000');
        let row = procs.get(key);
        if (!row) {
          row = {name: s.dims.process_name, pid: s.dims.pid, user: s.dims.user, values: {}, time: 0};
          procs.set(key, row);
        }
        row.values[shortName(s)] = last(s).y;
        row.time = Math.max(row.time, last(s).x);
      }
      const rows = [...procs.values()].sort((a, b) => (b.values['cpu.percent'] || 0) - (a.values['cpu.percent'] || 0) ||
                                                     String(a.name).localeCompare(String(b.name)));
      p.tbody.replaceChildren(...rows.map((r) => {
        const tr = el('tr');
        tr.dataset.pid = r.pid === undefined ? '' : String(r.pid);
        const kb = r.values['memory.rss_kb'];
        const cells = [r.name === undefined ? '' : r.name, r.pid === undefined ? '' : r.pid, r.user === undefined ? '' : r.user,
                       num(r.values['cpu.percent']), kb === undefined ? '-' : bytes(kb * 1024),
                       num(r.values['memory.percent']), num(r.values.thread_count, 0), hms(r.time) + 'Z'];
        cells.forEach((c, i) => tr.append(el('td', i === 0 ? 'name' : i >= 3 ? 'n' : null, c)));
        return tr;
      }));
    }
  }

  // --- the store's readout and the filter ------------------------------------

  function drawStore() {
    const c = state.counts;
    if (!c) return;
    const parts = [num(c.series, 0) + ' series, ' + num(c.points, 0) + ' points (at most ' + num(state.limits.series, 0) +
                   ' series of ' + num(state.limits.points, 0) + ' points)'];
    const dropped = [];
    if (c.points_dropped) dropped.push(num(c.points_dropped, 0) + ' points (a series held its most)');
    if (c.series_dropped) dropped.push(num(c.series_dropped, 0) + ' series (too many series)');
    if (c.too_old) dropped.push(num(c.too_old, 0) + ' points older than ' + num(state.window / 60, 0) + ' minutes on arrival');
    if (c.too_long) dropped.push(num(c.too_long, 0) + ' points of series named in more than 4 KiB');
    parts.push('dropped: ' + (dropped.length ? dropped.join(', ') : 'none'));
    const store = $('store');
    store.textContent = parts.join(' \u00b7 ');
    store.classList.toggle('lossy', dropped.length > 0);
    for (const k of ['series', 'points', 'points_dropped', 'series_dropped', 'too_old', 'too_long']) store.dataset[k] = c[k];
  }

  function readFilter() {
    state.filter = $('filter').value.toLowerCase().split(/\s+/).filter((w) => w);
  }

  function drawAll() {
    let shown = 0;
    for (const card of metricCards.values()) {
      card.draw();
      shown += Number(card.el.dataset.series);
    }
    for (const g of groups.values()) {
      let any = false;
      for (const p of g.plugins.values()) {
        const on = [...p.grid.children].some((c) => !c.hidden);
        p.el.hidden = !on;
        any = any || on;
      }
      g.el.hidden = !any;
      const h = state.hosts.get(g.el.dataset.host);
      if (h) {
        refreshCommon(h);
        g.common.textContent = h.common.size ? 'every series: ' + [...h.common.values()].join(' ') : '';
      }
    }
    $('filter-count').textContent = state.filter.length ? shown + ' of ' + state.series.size + ' series' : state.series.size + ' series';
  }

  function draw() {
    for (const p of ownPanels.values()) p.draw();
    drawTasks();
    drawAll();
    drawStore();
  }

  // --- talking to the collector ---------------------------------------------

  // A collector that started again: what the page held is gone.
  function reset() {
    for (const s of [...state.series.values()]) removeSeries(s);
    state.hosts.clear();
    for (const panels of [ownPanels, taskPanels]) {
      for (const p of panels.values()) p.box.remove();
      panels.clear();
    }
  }

  function apply(d) {
    if (d.reset) reset();
    state.run = d.run;
    state.cursor = d.cursor;
    state.now = d.now;
    state.window = d.window;
    state.limits = d.limits;
    state.counts = d.counts;
    for (const info of d.series) if (!state.series.has(info.id)) addSeries(info);
    for (const id of d.removed) {
      const s = state.series.get(id);
      if (s) removeSeries(s);
    }
    for (const row of d.points) {
      const s = state.series.get(row[0]);
      if (!s) continue;
      for (let i = 1; i + 1 < row.length; i += 2) insertPoint(s.pts, row[i], row[i + 1]);
    }
    // The same bounds as the collector's: the window, and points per series.
    const cutoff = state.now - state.window;
    state.oldest = state.now;
    for (const s of [...state.series.values()]) {
      let drop = 0;
      while (drop < s.pts.length && s.pts[drop].x < cutoff) ++drop;
      drop = Math.max(drop, s.pts.length - state.limits.points);
      if (drop > 0) s.pts.splice(0, drop);
      if (!s.pts.length) removeSeries(s);
      else state.oldest = Math.min(state.oldest, s.pts[0].x);
    }
  }

  function setStatus(ok, text) {
    const st = $('status');
    st.textContent = text;
    st.className = 'status ' + (ok ? 'ok' : 'bad');
  }

  async function poll() {
    try {
      const res = await fetch('api/changes?run=' + state.run + '&since=' + state.cursor, {cache: 'no-store'});
      if (!res.ok) throw new Error('HTTP ' + res.status);
      apply(await res.json());
      state.failing = 0;
      draw();
      setStatus(true, 'live: ' + hms(state.now) + 'Z, ' + num(state.counts.events, 0) + ' events taken');
    } catch (e) {
      if (++state.failing >= 2) setStatus(false, 'the collector does not answer (' + e.message + '); retrying');
    }
    setTimeout(poll, POLL_MS);
  }

  function start() {
    if (typeof Chart === 'undefined') {
      setStatus(false, 'the charting library did not load (chart.js): tables only');
    } else {
      Chart.defaults.font.size = 11;
    }
    // Redrawn once typing pauses, not at every key.
    let typing = null;
    $('filter').addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        readFilter();
        drawAll();
      }, 150);
    });
    readFilter();
    poll();
  }

  start();
})();
