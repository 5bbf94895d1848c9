import { $, el } from './dom.js';

// The session's live pings ([seconds since start, ms or null]) of the last ten minutes as one
// line over a ping scale and a time axis, broken where a ping was lost, with a red band for each
// loss. Built from SVG elements:
// the page's content policy allows no inline mark-up.
const SVG_NS = 'http://www.w3.org/2000/svg';
const CHART_W = 300;
const CHART_H = 56;
const CHART_SPAN = 600;

function svg(tag, cls, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  e.setAttribute('class', cls);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

function median(sorted) {
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// A scale step that puts two or three lines under the top.
function scaleStep(top) {
  for (const step of [10, 20, 25, 50, 100, 200, 250, 500, 1000]) if (top / step <= 3) return step;
  return 1000;
}

function agoText(seconds) {
  if (seconds < 1) return 'сейчас';
  if (seconds < 90) return Math.round(seconds) + ' с назад';
  return Math.round(seconds / 60) + ' мин назад';
}

export function renderChart(pings) {
  const box = $('sessionChart');
  box.hidden = pings.length === 0;
  if (box.hidden) {
    $('chartSvg').replaceChildren();
    $('chartScale').replaceChildren();
    $('chartTime').replaceChildren();
    return;
  }
  const end = Number(pings[pings.length - 1][0]) || 0;
  const shown = pings.filter((p) => Number(p[0]) >= end - CHART_SPAN);
  const start = Number(shown[0][0]) || 0;
  const answered = shown.filter((p) => typeof p[1] === 'number').map((p) => p[1]);
  const peak = Math.max(50, ...answered) * 1.1;
  const step = scaleStep(peak);
  const top = Math.ceil(peak / step) * step;
  const x = (t) => (shown.length === 1 ? CHART_W : ((t - start) / Math.max(end - start, 1)) * CHART_W);
  const y = (ms) => CHART_H - (ms / top) * CHART_H;
  const xy = ([px, py]) => px.toFixed(1) + ',' + py.toFixed(1);

  // the ping scale: a line and its figure at every step
  const parts = [];
  const marks = [];
  for (let v = step; v <= top; v += step) {
    parts.push(svg('line', 'chart-grid', { x1: 0, x2: CHART_W, y1: y(v), y2: y(v) }));
    const mark = el('span', null, v + ' мс');
    mark.style.top = ((1 - v / top) * 100).toFixed(1) + '%';
    marks.push(mark);
  }
  $('chartScale').replaceChildren(...marks);
  // a lost ping is a red band over the whole height, as wide as the gap to the next ping
  const gap = shown.length > 1 ? Math.max((end - start) / (shown.length - 1), 1) : 6;
  const band = Math.max((gap / Math.max(end - start, 1)) * CHART_W, 2);
  let run = [];
  const lines = [];
  const flush = () => {
    // a lone answer still shows, as a short level stroke
    if (run.length === 1) run.unshift([Math.max(0, run[0][0] - 3), run[0][1]]);
    if (run.length) lines.push(svg('polyline', 'chart-line', { points: run.map(xy).join(' ') }));
    run = [];
  };
  // lost pings in a row make one band
  let lostFrom = null;
  let lostTo = null;
  const flushLost = () => {
    if (lostFrom === null) return;
    const left = Math.min(Math.max(lostFrom - band / 2, 0), CHART_W - band);
    const right = Math.min(Math.max(lostTo + band / 2, left + band), CHART_W);
    parts.push(svg('rect', 'chart-lost', { x: left.toFixed(1), y: 0, width: (right - left).toFixed(1), height: CHART_H }));
    lostFrom = null;
  };
  for (const [t, ms] of shown) {
    if (typeof ms === 'number') {
      flushLost();
      run.push([x(t), y(ms)]);
    } else {
      flush();
      if (lostFrom === null) lostFrom = x(t);
      lostTo = x(t);
    }
  }
  flush();
  flushLost();
  $('chartSvg').replaceChildren(...parts, ...lines);
  // the time axis: how long ago the left edge and the middle were, and now at the right
  const span = end - start;
  const ticks = span >= 1 ? [[0, agoText(span)], [50, agoText(span / 2)], [100, 'сейчас']] : [[100, 'сейчас']];
  $('chartTime').replaceChildren(...ticks.map(([pct, label]) => {
    const t = el('span', null, label);
    t.style.left = pct + '%';
    return t;
  }));

  const last = shown[shown.length - 1][1];
  const sorted = [...answered].sort((a, b) => a - b);
  const ms = (v) => Math.round(v) + ' мс';
  $('chartNow').textContent = typeof last === 'number' ? ms(last) : 'потерян';
  $('chartMin').textContent = sorted.length ? ms(sorted[0]) : '—';
  $('chartMedian').textContent = sorted.length ? ms(median(sorted)) : '—';
  $('chartLoss').textContent = Math.round(((shown.length - answered.length) / shown.length) * 100) + '%';
}
