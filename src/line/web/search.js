// The search for affected boards: every board of a lot, a work order, an image or a
// station (all the fields filled in must hold), ended within a stretch of time if one is
// given. A screen at a time from /api/search, newest first, with the count of every
// match; the whole answer as CSV from /boards.csv. Uses line.js's el, when, orDash and
// ask; every text from the database goes in as text.
'use strict';

const affected = {
  query: '',       // the search's query string, as the API takes it
  cursors: [null], // where each screen starts: null for the first
  count: 0,        // every match, from the first screen's answer
  asked: 0,        // the latest question: an older answer that comes late is dropped
};

function affectedSaid(text, bad = false) {
  const said = document.getElementById('affected-said');
  said.textContent = text;
  said.classList.toggle('bad', bad);
}

// The form as a query: the fields filled in, times as UTC (a datetime-local field holds
// the browser's local time).
function affectedQuery(form) {
  const params = [];
  for (const name of ['lot', 'work_order', 'image', 'station']) {
    const v = form.elements[name].value.trim();
    if (v) params.push([name, v]);
  }
  for (const name of ['since', 'until']) {
    const v = form.elements[name].value;
    if (!v) continue;
    const d = new Date(v);
    params.push([name, Number.isNaN(d.getTime()) ? v : d.toISOString()]);
  }
  return params.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
}

function affectedRow(b) {
  const row = el('tr', { className: 'affected' },
    el('td', { title: b.ended || '' }, when(b.ended)),
    el('td', { className: 'station' }, b.station),
    el('td', { className: 'num' }, orDash(b.slot)),
    el('td', { className: `status ${b.ok ? 'ok' : 'bad'}` }, b.status),
    el('td', { className: 'identity' }, orDash(b.identity)),
    el('td', {}, orDash(b.chip)),
    el('td', { className: 'image' }, orDash(b.image_name)),
    el('td', { className: 'digest', title: b.image_sha256 || '' }, b.image_sha256 ? `${b.image_sha256.slice(0, 12)}…` : '—'),
    el('td', { className: 'operator' }, orDash(b.operator)),
    el('td', { className: 'work-order' }, orDash(b.work_order)),
    el('td', { className: 'lot' }, orDash(b.lot)),
    el('td', { className: 'record' }, b.record_id));
  row.dataset.record = b.record_id;
  return row;
}

async function affectedScreen(screen) {
  const ticket = ++affected.asked;
  const after = affected.cursors[screen];
  const results = document.getElementById('affected-results');
  affectedSaid('searching…');
  try {
    const answer = await ask(`api/search?${affected.query}${after ? `&after=${encodeURIComponent(after)}` : ''}`);
    if (ticket !== affected.asked) return;
    if (screen === 0) affected.count = answer.count;
    affected.cursors.length = screen + 1;
    affected.cursors.push(answer.next);
    const body = document.querySelector('#affected-boards tbody');
    body.replaceChildren(...answer.boards.map(affectedRow));
    const first = screen * answer.page_rows + 1;
    const n = affected.count;
    affectedSaid(`${n} board${n === 1 ? '' : 's'}`);
    document.getElementById('affected-range').textContent = answer.boards.length === 0 ? 'no board matches'
      : `${first}–${first + answer.boards.length - 1} of ${n}`;
    document.getElementById('affected-prev').disabled = screen === 0;
    document.getElementById('affected-next').disabled = !answer.next;
    document.getElementById('affected-prev').dataset.screen = String(screen - 1);
    document.getElementById('affected-next').dataset.screen = String(screen + 1);
    const csv = document.getElementById('affected-csv');
    csv.href = `boards.csv?${affected.query}`;
    csv.hidden = false;
    results.hidden = false;
  } catch (e) {
    if (ticket !== affected.asked) return;
    affectedSaid(e.status === 400 ? e.message : 'no answer, try again', true);
    if (e.status === 400) {
      results.hidden = true;
      document.getElementById('affected-csv').hidden = true;
    }
  }
}

document.addEventListener('DOMContentLoaded', () => {
  const form = document.getElementById('affected');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    affected.query = affectedQuery(form);
    affected.cursors = [null];
    affectedScreen(0);
  });
  for (const id of ['affected-prev', 'affected-next']) {
    document.getElementById(id).addEventListener('click', (e) => affectedScreen(Number(e.currentTarget.dataset.screen)));
  }
});
