// The line at a glance: asks the page's own API every few seconds and draws the stations,
// the boards per hour, the failures and the latest boards. Every text that came from a
// station (names, status words, images, identities) goes into the page as text, through
// textContent or a property, never as markup.
'use strict';

const REFRESH_MS = 5000;
// A question without an answer in this time is given up and asked again with the next
// refresh.
const REQUEST_MS = 15000;
const SVG = 'http://www.w3.org/2000/svg';

const state = {
  stations: null,       // the last /api/stations answer
  chartStation: '',     // '' for the whole line
  historyKey: null,
  lastGood: null,       // Date of the last complete refresh
};

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

const pad = (n) => String(n).padStart(2, '0');

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Local time: "14:02:11" today, "2026-12-14 14:02" on another day.
function when(iso, withSeconds = true) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (sameDay(d, new Date())) return withSeconds ? `${time}:${pad(d.getSeconds())}` : time;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

const percent = (y) => (y === null || y === undefined ? '—' : `${(y * 100).toFixed(1)} %`);
const seconds = (s) => (s === null || s === undefined ? '' : `${Number(s).toFixed(1)} s`);
const orDash = (v) => (v === null || v === undefined || v === '' ? '—' : v);

class Unanswered extends Error {
  constructor(status, body) {
    super(body && body.message ? body.message : `HTTP ${status}`);
    this.status = status;
    this.body = body || {};
  }
}

async function ask(path) {
  let res;
  try {
    res = await fetch(path, { cache: 'no-store', signal: AbortSignal.timeout(REQUEST_MS) });
  } catch (e) {
    throw new Unanswered(0, { error: 'server' });
  }
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  if (!res.ok || body === null) throw new Unanswered(res.status, body);
  return body;
}

// ---- Stations -------------------------------------------------------------------------

function stateCell(s) {
  if (s.online) return el('td', { className: 'state online' }, 'online');
  if (!s.last_contact) return el('td', { className: 'state offline' }, 'no contact');
  return el('td', { className: 'state offline', title: s.last_contact }, `offline since ${when(s.last_contact, false)}`);
}

function stationRow(s) {
  const row = el('tr', { className: s.online ? '' : 'offline' },
    el('th', { scope: 'row', className: 'name' }, s.name),
    stateCell(s),
    el('td', { className: 'mode' }, s.mode ? s.mode : 'idle'),
    el('td', { className: 'num boards' }, s.boards),
    el('td', { className: 'num passed' }, s.passed),
    el('td', { className: `num failed${s.failed > 0 ? ' bad' : ''}` }, s.failed),
    el('td', { className: 'num yield' }, percent(s.yield)),
    el('td', { className: 'num last-hour' }, s.last_hour),
    el('td', { className: `num waiting${s.waiting > 0 ? ' bad' : ''}` },
      s.waiting === null || s.waiting === undefined ? '' : s.waiting));
  row.dataset.station = s.name;
  row.addEventListener('click', () => {
    state.chartStation = s.name;
    drawChart();
  });
  return row;
}

function drawStations(answer) {
  const body = document.querySelector('#stations tbody');
  body.replaceChildren(...answer.stations.map(stationRow));
  if (answer.stations.length === 0)
    body.append(el('tr', {}, el('td', { colSpan: 9, className: 'muted' }, 'No station has written to the line database yet.')));
  const l = answer.line;
  const foot = document.querySelector('#stations tfoot');
  foot.replaceChildren(el('tr', {},
    el('th', { scope: 'row' }, 'Line'),
    el('td', {}, `${answer.stations.filter((s) => s.online).length} of ${answer.stations.length} online`),
    el('td'),
    el('td', { className: 'num boards' }, l.boards),
    el('td', { className: 'num passed' }, l.passed),
    el('td', { className: 'num failed' }, l.failed),
    el('td', { className: 'num yield' }, percent(l.yield)),
    el('td', { className: 'num last-hour' }, l.last_hour),
    el('td')));
}

// ---- Chart ----------------------------------------------------------------------------

function niceMax(v) {
  if (v <= 5) return 5;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

function drawChart() {
  const answer = state.stations;
  if (!answer) return;
  const select = document.getElementById('chart-station');
  const names = answer.stations.map((s) => s.name);
  if (state.chartStation && !names.includes(state.chartStation)) state.chartStation = '';
  select.replaceChildren(new Option('Whole line', ''), ...names.map((n) => new Option(n, n)));
  select.value = state.chartStation;

  const series = state.chartStation ? answer.stations.find((s) => s.name === state.chartStation) : answer.line;
  const hours = answer.hours;
  const W = 960, H = 300, left = 48, right = 12, top = 12, bottom = 30;
  const plotW = W - left - right, plotH = H - top - bottom;
  const max = niceMax(Math.max(0, ...series.hourly));
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', class: 'chart' });
  chart.append(svg('title', {}, `Boards per hour today, ${state.chartStation || 'whole line'}`));
  for (let i = 0; i <= 4; ++i) {
    const v = (max * i) / 4;
    const y = top + plotH - (plotH * i) / 4;
    chart.append(svg('line', { x1: left, x2: W - right, y1: y, y2: y, class: 'grid' }));
    chart.append(svg('text', { x: left - 6, y: y + 4, class: 'axis', 'text-anchor': 'end' }, Number.isInteger(v) ? v : v.toFixed(1)));
  }
  const slot = hours.length ? plotW / hours.length : plotW;
  const barW = Math.max(2, slot * 0.72);
  hours.forEach((iso, i) => {
    const boards = series.hourly[i] || 0;
    const passed = series.hourly_passed[i] || 0;
    const failed = boards - passed;
    const x = left + i * slot + (slot - barW) / 2;
    const hPassed = (plotH * passed) / max;
    const hFailed = (plotH * failed) / max;
    const group = svg('g', { class: 'hour' });
    const start = new Date(iso);
    group.append(svg('title', {}, `${pad(start.getHours())}:00: ${boards} boards, ${failed} failed`));
    group.append(svg('rect', { x, y: top + plotH - hPassed, width: barW, height: hPassed, class: 'bar-passed' }));
    group.append(svg('rect', { x, y: top + plotH - hPassed - hFailed, width: barW, height: hFailed, class: 'bar-failed' }));
    chart.append(group);
    if (hours.length <= 24 || i % 2 === 0)
      chart.append(svg('text', { x: left + i * slot + slot / 2, y: H - 10, class: 'axis', 'text-anchor': 'middle' }, pad(start.getHours())));
  });
  chart.append(svg('line', { x1: left, x2: W - right, y1: top + plotH, y2: top + plotH, class: 'baseline' }));
  document.getElementById('chart').replaceChildren(chart);
}

// ---- Failures -------------------------------------------------------------------------

function barList(id, items, label, rising) {
  const list = document.getElementById(id);
  const max = Math.max(1, ...items.map((x) => x.count));
  list.replaceChildren(...items.map((x) => {
    const fill = el('span', { className: 'fill' });
    fill.style.width = `${(100 * x.count) / max}%`;
    const item = el('li', {},
      el('span', { className: 'label', title: label(x) }, label(x)),
      el('span', { className: 'bar' }, fill),
      el('span', { className: 'count' }, x.count));
    if (rising && x.count > x.before) {
      item.append(el('span', { className: 'rising', title: `${x.before} in the 24 h before` }, '▲'));
    }
    return item;
  }));
  if (items.length === 0) list.append(el('li', { className: 'muted' }, 'none'));
}

function drawFailures(answer) {
  document.getElementById('failures-total').textContent = `(${answer.total})`;
  barList('failures-status', answer.by_status, (x) => x.status, true);
  barList('failures-station', answer.by_station, (x) => x.station, false);
}

// ---- Boards and one board's history ---------------------------------------------------

function statusCell(b) {
  return el('td', { className: `status ${b.ok ? 'ok' : 'bad'}` }, b.status);
}

function boardRow(b) {
  const row = el('tr', { className: 'board', title: 'Show this board\'s history' },
    el('td', { title: b.ended || '' }, when(b.ended)),
    el('td', { className: 'station' }, b.station),
    el('td', { className: 'num' }, orDash(b.slot)),
    el('td', { className: 'identity' }, orDash(b.identity)),
    el('td', {}, orDash(b.chip)),
    el('td', { className: 'image' }, orDash(b.image_name)),
    statusCell(b),
    el('td', { className: 'num' }, seconds(b.elapsed_s)));
  row.dataset.record = b.record_id;
  row.addEventListener('click', () => find(b.identity || b.record_id));
  return row;
}

function drawBoards(answer) {
  const body = document.querySelector('#boards tbody');
  body.replaceChildren(...answer.boards.map(boardRow));
  if (answer.boards.length === 0) body.append(el('tr', {}, el('td', { colSpan: 8, className: 'muted' }, 'No boards yet.')));
}

function digestCell(hex) {
  if (!hex) return el('td', { className: 'digest' }, '—');
  return el('td', { className: 'digest', title: hex }, `${hex.slice(0, 12)}…`);
}

function historyRow(b) {
  return el('tr', {},
    el('td', { title: b.started || '' }, when(b.started)),
    el('td', { title: b.ended || '' }, when(b.ended)),
    el('td', { className: 'station' }, b.station),
    el('td', { className: 'num' }, orDash(b.slot)),
    el('td', {}, orDash(b.mode)),
    el('td', {}, orDash(b.chip)),
    el('td', { className: 'image' }, orDash(b.image_name)),
    digestCell(b.image_sha256),
    digestCell(b.loader_sha256),
    statusCell(b),
    el('td', { className: 'num' }, seconds(b.elapsed_s)),
    el('td', { className: 'identity' }, orDash(b.identity)),
    el('td', { className: 'record' }, b.record_id));
}

async function find(key) {
  key = String(key || '').trim();
  if (!key) return;
  document.getElementById('search-key').value = key;
  state.historyKey = key;
  const panel = document.getElementById('history-panel');
  const title = document.getElementById('history-title');
  const body = document.querySelector('#board-history tbody');
  panel.hidden = false;
  title.textContent = `Board ${key}: looking…`;
  body.replaceChildren();
  history.replaceState(null, '', `#board=${encodeURIComponent(key)}`);
  try {
    const answer = await ask(`api/board/${encodeURIComponent(key)}`);
    if (state.historyKey !== key) return;
    const n = answer.records.length;
    title.textContent = n === 0 ? `No record of board ${key}`
      : `Board ${key}: ${n}${answer.more ? '+' : ''} record${n === 1 ? '' : 's'}`;
    body.replaceChildren(...answer.records.map(historyRow));
    panel.scrollIntoView({ block: 'nearest' });
  } catch (e) {
    if (state.historyKey !== key) return;
    title.textContent = `Board ${key}: ${e.status === 400 ? e.message : 'no answer, try again'}`;
  }
}

// ---- Refresh --------------------------------------------------------------------------

function showDown(e) {
  const banner = document.getElementById('banner');
  const b = e.body || {};
  let text;
  if (b.error === 'server') {
    text = 'The line page\'s server (vesk -line serve) cannot be reached.';
  } else if (b.error === 'schema') {
    text = `The line database cannot be read: ${b.message}.`;
  } else if (b.error === 'unreachable') {
    text = 'The line database cannot be reached'
      + (b.down_since ? ` since ${when(b.down_since)}` : '')
      + (b.last_contact ? ` (last contact ${when(b.last_contact)})` : '') + '.';
  } else {
    text = `The line page has no answer (${e.message}).`;
  }
  text += ` Trying again every ${REFRESH_MS / 1000} s`;
  text += state.lastGood ? `; the figures below are from ${when(state.lastGood.toISOString())}.` : '.';
  banner.textContent = text;
  banner.hidden = false;
  document.body.classList.add('stale');
  document.getElementById('updated').textContent = state.lastGood
    ? `last update ${when(state.lastGood.toISOString())}` : 'no answer yet';
}

function showUp() {
  document.getElementById('banner').hidden = true;
  document.body.classList.remove('stale');
  state.lastGood = new Date();
  document.getElementById('updated').textContent = `updated ${when(state.lastGood.toISOString())}`;
}

async function refresh() {
  try {
    const [stations, boards, failures] = await Promise.all([ask('api/stations'), ask('api/boards'), ask('api/failures')]);
    state.stations = stations;
    drawStations(stations);
    drawChart();
    drawFailures(failures);
    drawBoards(boards);
    showUp();
  } catch (e) {
    showDown(e);
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('search').addEventListener('submit', (e) => {
    e.preventDefault();
    find(document.getElementById('search-key').value);
  });
  document.getElementById('chart-station').addEventListener('change', (e) => {
    state.chartStation = e.target.value;
    drawChart();
  });
  document.getElementById('history-close').addEventListener('click', () => {
    state.historyKey = null;
    document.getElementById('history-panel').hidden = true;
    history.replaceState(null, '', '#');
  });
  const m = /^#board=(.+)$/.exec(location.hash);
  if (m) find(decodeURIComponent(m[1]));
  refresh();
});
