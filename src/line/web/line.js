// The line at a glance: asks the page's own API every few seconds and draws the stations,
// the line's figures, the boards and the yield per hour, the failures, the last failures
// and the latest boards. Every text that came from a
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

// A figure the station last reported: an offline station's is as of its last contact.
function reportedCell(className, value, s) {
  const cell = el('td', { className }, value === null || value === undefined ? '' : value);
  if (!s.online && s.last_contact && value !== null && value !== undefined)
    cell.append(' ', el('span', { className: 'as-of', title: s.last_contact }, `as of ${when(s.last_contact, false)}`));
  return cell;
}

// A station whose chain of records the database found broken: marked ahead of its name
// (which a narrow column may cut) until the line engineer has looked (vesk -line verify)
// and cleared the breaks.
function nameCell(s) {
  const cell = el('th', { scope: 'row', className: 'name', title: s.name });
  if (s.chain_breaks > 0) {
    const why = `chain of records broken: ${s.chain_breaks} break${s.chain_breaks === 1 ? '' : 's'}, the first at `
      + `record ${s.chain_broken_at}; run vesk -line verify`;
    cell.title = `${s.name}: ${why}`;
    cell.append(el('span', { className: 'chain-broken', title: why, ariaLabel: why }, '\u26a0'), ' ');
  }
  cell.append(s.name);
  return cell;
}

function stationRow(s) {
  const row = el('tr', { className: `${s.online ? 'online' : 'offline'}${s.chain_breaks > 0 ? ' chain-broken' : ''}` },
    nameCell(s),
    stateCell(s),
    el('td', { className: 'mode' }, s.mode ? s.mode : 'idle'),
    el('td', { className: 'num yield' }, percent(s.yield)),
    el('td', { className: 'num last-hour' }, s.last_hour),
    el('td', { className: 'num boards' }, s.boards),
    el('td', { className: `num failed${s.failed > 0 ? ' bad' : ''}` }, s.failed),
    el('td', { className: `num refused${s.refused > 0 ? ' warn' : ''}` }, s.refused),
    el('td', { className: 'num stopped' }, s.stopped),
    reportedCell(`num waiting${s.waiting > 0 ? ' bad' : ''}`, s.waiting, s));
  row.dataset.station = s.name;
  row.addEventListener('click', () => {
    state.chartStation = s.name;
    drawChart();
  });
  return row;
}

function figure(name, value, className) {
  return el('div', { className: 'figure' }, el('dt', {}, name), el('dd', { className: className || '' }, value));
}

function drawStations(answer) {
  const body = document.querySelector('#stations tbody');
  body.replaceChildren(...answer.stations.map(stationRow));
  if (answer.stations.length === 0)
    body.append(el('tr', {}, el('td', { colSpan: 10, className: 'muted' }, 'No station has written to the line database yet.')));
  const online = answer.stations.filter((s) => s.online).length;
  document.getElementById('stations-online').textContent = `${online} of ${answer.stations.length} online`;
  const l = answer.line;
  document.getElementById('line-total').replaceChildren(
    figure('Yield', percent(l.yield), 'yield'),
    figure('Boards this hour', l.last_hour, 'last-hour'),
    figure('Programmed', l.programmed, 'programmed'),
    figure('Passed', l.passed, 'passed'),
    figure('Failed', l.failed, 'failed'),
    figure('Refused before programming', l.refused, 'refused'),
    figure('Stopped', l.stopped, 'stopped'),
    figure('Boards today', l.boards, 'boards'));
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

  // Bars: the boards of each hour (passed, failed, and refused or stopped apart); the line:
  // the hour's yield (passed of programmed) on its own scale at the right.
  const series = state.chartStation ? answer.stations.find((s) => s.name === state.chartStation) : answer.line;
  const hours = answer.hours;
  const W = 460, H = 230, left = 50, right = 50, top = 26, bottom = 28;
  const plotW = W - left - right, plotH = H - top - bottom;
  const max = niceMax(Math.max(0, ...series.hourly));
  // The yield's scale starts at the 5 % step below its lowest hour, so a few points of
  // difference show: a line's yield moves between 90 and 100 %, not across the whole range.
  const yields = series.hourly_passed.map((p, i) => {
    const programmed = series.hourly_programmed ? series.hourly_programmed[i] : series.hourly[i];
    return programmed > 0 ? p / programmed : null;
  }).filter((y) => y !== null);
  const yieldLow = yields.length ? Math.max(0, Math.floor((Math.min(...yields) - 0.01) * 20) / 20) : 0;
  const yieldY = (y) => top + plotH - (plotH * (y - yieldLow)) / (1 - yieldLow || 1);
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', class: 'chart' });
  chart.append(svg('title', {}, `Boards and yield per hour today, ${state.chartStation || 'whole line'}`));
  for (let i = 0; i <= 4; ++i) {
    const v = (max * i) / 4;
    const y = top + plotH - (plotH * i) / 4;
    chart.append(svg('line', { x1: left, x2: W - right, y1: y, y2: y, class: 'grid' }));
    chart.append(svg('text', { x: left - 6, y: y + 4, class: 'axis', 'text-anchor': 'end' }, Number.isInteger(v) ? v : v.toFixed(1)));
    chart.append(svg('text', { x: W - right + 6, y: y + 4, class: 'yield-axis', 'text-anchor': 'start' },
      `${Math.round(100 * (yieldLow + ((1 - yieldLow) * i) / 4))} %`));
  }
  // The names of the scales, above them (inside the picture, nothing clipped).
  chart.append(svg('text', { x: left - 6, y: top - 10, class: 'axis', 'text-anchor': 'end' }, 'boards'));
  chart.append(svg('text', { x: W - right + 6, y: top - 10, class: 'yield-axis', 'text-anchor': 'start' }, 'yield'));
  const slot = hours.length ? plotW / hours.length : plotW;
  const barW = Math.max(2, slot * 0.72);
  const points = [];
  hours.forEach((iso, i) => {
    const boards = series.hourly[i] || 0;
    const passed = series.hourly_passed[i] || 0;
    const programmed = series.hourly_programmed ? series.hourly_programmed[i] || 0 : boards;
    const failed = programmed - passed;
    const apart = boards - programmed;
    const x = left + i * slot + (slot - barW) / 2;
    const hPassed = (plotH * passed) / max;
    const hFailed = (plotH * failed) / max;
    const hApart = (plotH * apart) / max;
    const group = svg('g', { class: 'hour' });
    const start = new Date(iso);
    const y = programmed > 0 ? passed / programmed : null;
    group.append(svg('title', {}, `${pad(start.getHours())}:00: ${boards} boards, ${failed} failed, `
      + `${apart} refused or stopped, yield ${percent(y)}`));
    group.append(svg('rect', { x, y: top + plotH - hPassed, width: barW, height: hPassed, class: 'bar-passed' }));
    group.append(svg('rect', { x, y: top + plotH - hPassed - hFailed, width: barW, height: hFailed, class: 'bar-failed' }));
    group.append(svg('rect', { x, y: top + plotH - hPassed - hFailed - hApart, width: barW, height: hApart, class: 'bar-apart' }));
    chart.append(group);
    if (y !== null) points.push([left + i * slot + slot / 2, yieldY(y)]);
    if (hours.length <= 12 || i % 2 === 0)
      chart.append(svg('text', { x: left + i * slot + slot / 2, y: H - 9, class: 'axis', 'text-anchor': 'middle' }, pad(start.getHours())));
  });
  chart.append(svg('line', { x1: left, x2: W - right, y1: top + plotH, y2: top + plotH, class: 'baseline' }));
  if (points.length > 1)
    chart.append(svg('polyline', { points: points.map((p) => p.join(',')).join(' '), class: 'yield-line' }));
  for (const [x, y] of points) chart.append(svg('circle', { cx: x, cy: y, r: 3, class: 'yield-dot' }));
  document.getElementById('chart').replaceChildren(chart);
}

// ---- Failures -------------------------------------------------------------------------

const KIND_TEXT = { refused: 'refused at start', stopped: 'stopped', failed: 'programming failed' };

// The kind of end a status word stands for, as the line's figures count it.
function kindOf(status) {
  if (status === 'PARAM Fail' || status === 'IDENTITY Fail') return 'refused';
  if (status === 'Stopped') return 'stopped';
  return 'failed';
}

// The most frequent ones, so the whole line stays on one screen; the rest are counted.
const BARS_SHOWN = 10;

function barList(id, all, label, rising) {
  const list = document.getElementById(id);
  const items = all.slice(0, BARS_SHOWN);
  const max = Math.max(1, ...items.map((x) => x.count));
  list.replaceChildren(...items.map((x) => {
    const fill = el('span', { className: 'fill' });
    fill.style.width = `${(100 * x.count) / max}%`;
    const apart = x.kind && x.kind !== 'failed';
    const item = el('li', { className: apart ? 'apart' : '', title: apart ? KIND_TEXT[x.kind] : '' },
      el('span', { className: 'label', title: label(x) }, label(x)),
      el('span', { className: 'bar' }, fill),
      el('span', { className: 'count' }, x.count));
    if (rising && x.count > x.before) {
      item.append(el('span', { className: 'rising', title: `${x.before} in the 24 h before` }, '▲'));
    }
    return item;
  }));
  if (all.length > items.length) {
    const rest = all.slice(items.length).reduce((n, x) => n + x.count, 0);
    list.append(el('li', { className: 'muted more' }, `${all.length - items.length} more: ${rest}`));
  }
  if (items.length === 0) list.append(el('li', { className: 'muted' }, 'none'));
}

function failureRow(b) {
  const kind = kindOf(b.status);
  const row = el('tr', { className: 'failure', title: 'Show this board\'s history' },
    el('td', { title: b.ended || '' }, when(b.ended)),
    el('td', { className: 'station', title: b.station }, b.station),
    el('td', { className: 'num' }, orDash(b.slot)),
    el('td', { className: `status ${kind === 'failed' ? 'bad' : 'apart'}` }, b.status),
    el('td', { className: `reason${kind === 'failed' ? '' : ' apart'}` }, KIND_TEXT[kind]),
    el('td', { className: 'identity' }, orDash(b.identity)));
  row.dataset.record = b.record_id;
  row.addEventListener('click', () => find(b.identity || b.record_id));
  return row;
}

function drawFailures(answer) {
  document.getElementById('failures-total').textContent = `(${answer.total} programming)`;
  document.getElementById('failures-apart').textContent =
    `Apart from them: ${answer.refused || 0} refused before programming, ${answer.stopped || 0} stopped.`;
  barList('failures-status', answer.by_status, (x) => x.status, true);
  barList('failures-station', answer.by_station, (x) => x.station, false);
  const body = document.querySelector('#latest-failures tbody');
  const latest = answer.latest || [];
  body.replaceChildren(...latest.map(failureRow));
  if (latest.length === 0) body.append(el('tr', {}, el('td', { colSpan: 6, className: 'muted' }, 'No failed board.')));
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
    el('td', { className: 'operator' }, orDash(b.operator)),
    el('td', { className: 'work-order' }, orDash(b.work_order)),
    el('td', { className: 'lot' }, orDash(b.lot)),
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
  if (answer.boards.length === 0) body.append(el('tr', {}, el('td', { colSpan: 11, className: 'muted' }, 'No boards yet.')));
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
  } else if (b.error === 'not answering') {
    text = 'The line database is not answering'
      + (b.down_since ? ` since ${when(b.down_since)}` : '')
      + (b.last_contact ? ` (last answer ${when(b.last_contact)})` : '') + '.';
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
