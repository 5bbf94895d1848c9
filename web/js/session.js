// The game session: its status box, the same status in the side bar, the chart of its live pings,
// the change of a silent route, and the summary of the last session.

import { $, el } from './dom.js';
import { api } from './api.js';
import { last, poll, pollSeq, command } from './state.js';
import { toast } from './toasts.js';
import { showError, clearError } from './errors.js';
import { renderChart } from './chart.js';
import { setMotion } from './motion.js';
import { showTab } from './frame.js';

// How the session's live pings stand: "lost" while the latest went unanswered (silent: seconds
// since the last answer, or since the session began), "recovered" for a while after a loss.
const RECOVERED_FOR_S = 30;

export function sessionHealth(pings) {
  const answered = (p) => typeof p[1] === 'number';
  const at = (p) => Number(p[0]) || 0;
  if (!pings.length) return { kind: 'ok' };
  const lastAt = at(pings[pings.length - 1]);
  let i = pings.length - 1;
  while (i >= 0 && !answered(pings[i])) i--;
  if (i < pings.length - 1) return { kind: 'lost', silent: Math.max(1, Math.round(lastAt - (i >= 0 ? at(pings[i]) : 0))) };
  let j = i;
  while (j >= 0 && answered(pings[j])) j--;
  return { kind: j >= 0 && lastAt - at(pings[j]) <= RECOVERED_FOR_S ? 'recovered' : 'ok', ms: pings[i][1] };
}

// The session's status in the side bar, in sight on every tab.
function renderSideStatus(status, ping) {
  const b = $('sideStatus');
  b.hidden = !status;
  if (!status) return;
  b.className = 'side-status ' + status.cls;
  $('sideStatusText').textContent = status.title + (status.cls === 's-ok' && ping ? ' · ' + Math.round(ping) + ' мс' : '');
}
$('sideStatus').addEventListener('click', () => showTab('home'));

// The session's live pings and how they stand, and the ping figure the page shows for the route:
// the session's live ping while it runs, else what the check measured on the selected route.
export function live(f) {
  const pings = f.tstate === 'running' && Array.isArray(f.tunnel.pings) ? f.tunnel.pings : [];
  const health = sessionHealth(pings);
  let ping = null;
  if (f.tstate === 'running' && Number(f.tunnel.pingMs)) ping = Number(f.tunnel.pingMs);
  else if (f.selected) ping = Number(f.selected.pingMs) || 0;
  return { pings, health, ping, lost: f.tstate === 'running' && health.kind === 'lost' };
}

// A session that broke off: the tunnel stopped with an error after it had run.
export function isBroken(tunnel) {
  return tunnel.state === 'error' && !!tunnel.since && !!tunnel.error;
}

// The session box: one status that reads at a glance and changes colour with the connection.
export function renderSession(f, now) {
  const { tunnel, tstate, active } = f;
  const { health, lost } = now;
  const brokenSession = isBroken(tunnel);
  const shown = active || brokenSession;
  $('session').hidden = !shown;
  setMotion();
  let status = null; // { cls, title } for the session box and the side bar
  if (shown) {
    if (tstate === 'starting') status = { cls: 's-wait', title: 'Включаем маршрут…' };
    else if (brokenSession) status = { cls: 's-bad', title: 'Маршрут остановлен' };
    else if (lost) status = { cls: 's-bad', title: 'Нет ответа ' + health.silent + ' с' };
    else if (health.kind === 'recovered') status = { cls: 's-ok', title: 'Связь восстановлена' };
    else status = { cls: 's-ok', title: tunnel.direct ? 'Прямое подключение' : 'Маршрут активен' };
    $('session').className = 'session ' + status.cls;
    if ($('sessionTitle').textContent !== status.title) $('sessionTitle').textContent = status.title;
    const parts = [];
    if (tunnel.routeName) parts.push(tunnel.routeName);
    if (tunnel.since) parts.push('с ' + tunnel.since);
    if (!brokenSession) parts.push(tunnel.game ? 'RedM запущен' : 'ожидаем запуск RedM');
    $('sessionSub').textContent = parts.join(' · ');
    const sessionNote = $('sessionNote');
    if (brokenSession) showError(sessionNote, tunnel.error);
    else if (lost) {
      clearError(sessionNote);
      sessionNote.textContent = 'Сервер не отвечает через этот маршрут. «Сменить маршрут» отключит его, проверит соединение и снова запустит RedM.';
    } else if (health.kind === 'recovered') {
      clearError(sessionNote);
      sessionNote.textContent = 'Сервер снова отвечает: ' + Math.round(health.ms) + ' мс.';
    } else clearError(sessionNote);
    sessionNote.hidden = !sessionNote.textContent;
  }
  $('btnSwitch').hidden = !(lost || brokenSession) || switching !== null;
  renderSideStatus(status, lost ? null : now.ping);
  renderChart(now.pings);
  renderSessionCard(f.check.lastSession, active);
}

// "Сменить маршрут": the route in use stopped answering. It is stopped, the connection checked
// again, and the route that check chooses played. Only the new check decides: replies asked for
// before it began are passed over, and a finished check counts once the new one was seen running
// or it differs from the check before.
export let switching = null; // null, 'stopping' or 'checking'
let switchAfter = 0;
let switchSawRun = false;
let switchFrom = '';

function checkPrint(check) {
  const results = Array.isArray(check.results) ? check.results : [];
  return JSON.stringify([check.finishedAt, check.summary, check.selected, results.map((r) => [r.id, r.ok, r.pingMs])]);
}

async function switchRoute() {
  if (switching) return;
  switching = 'stopping';
  switchSawRun = false;
  switchFrom = checkPrint((last && last.check) || {});
  $('btnSwitch').hidden = true;
  try {
    await api('POST', '/api/stop');
    await api('POST', '/api/check');
    switchAfter = pollSeq;
    switching = 'checking';
  } catch (e) {
    switching = null;
    toast('error', 'Сменить маршрут', e.message);
  }
  poll();
}
$('btnSwitch').addEventListener('click', switchRoute);

export function continueSwitch(check, seq) {
  if (switching !== 'checking' || !(seq > switchAfter)) return;
  if (check.running) switchSawRun = true;
  if (check.running && !check.chosen) return;
  if (!check.running && !switchSawRun && checkPrint(check) === switchFrom) return; // still the old check
  switching = null;
  // without a route the check's own notice says so
  if (check.selected) command('POST', '/api/play', undefined, 'Не удалось начать игру');
}

// After a game: the session's ping, jumps and loss beside what the check measured on the route
// played, on the direct route and on the runner-up. Shown for half an hour after the session
// ended, while no other session runs; built in place above the route list.
const SESSION_CARD_FOR = 30 * 60;

function renderSessionCard(last, active) {
  let card = $('sessionCard');
  const recent = last && typeof last === 'object' && Date.now() / 1000 - (Number(last.endedAt) || 0) < SESSION_CARD_FOR;
  if (!recent || active) {
    if (card) card.hidden = true;
    return;
  }
  if (!card) {
    card = el('div', 'session-card');
    card.id = 'sessionCard';
    $('routes').before(card);
  }
  const ms = (v) => Math.round(Number(v) || 0) + ' мс';
  const pct = (v) => Math.round(Number(v) || 0) + ' %';
  const line = (who, f) => {
    const tr = el('tr');
    tr.append(el('td', '', who), el('td', '', ms(f.pingMs)), el('td', '', ms(f.jitterMs)), el('td', '', pct(f.lossPct)));
    return tr;
  };
  const name = last.routeName || last.route;
  const table = el('table', 'session-card-table');
  const head = el('tr');
  for (const h of ['', 'пинг', 'скачки', 'потери']) head.append(el('th', '', h));
  table.append(head, line(name + ' — в игре', last));
  if (last.check) table.append(line(name + ' — при проверке', last.check));
  if (last.direct) table.append(line((last.direct.name || 'Напрямую') + ' — при проверке', last.direct));
  if (last.runnerUp) table.append(line((last.runnerUp.name || last.runnerUp.id) + ' — при проверке', last.runnerUp));
  const title = el('div', 'session-card-title', 'Итоги сессии: ' + name);
  const parts = [Math.round((Number(last.seconds) || 0) / 60) + ' мин'];
  if (Number(last.outages)) parts.push('обрывов связи: ' + Number(last.outages));
  card.replaceChildren(title, el('div', 'muted', parts.join(' · ')), table);
  card.hidden = false;
}

