// The connection check as it runs, and the route list it fills: the rows, their targets, and the
// player's own choice of route.

import { $, el } from './dom.js';
import { last, command } from './state.js';
import { toast } from './toasts.js';
import { explain, showError, clearError } from './errors.js';
import { sessionHealth } from './session.js';

const expanded = new Set();
let prevCheckRunning = false;

export function quality(ms) {
  if (ms < 60) return { cls: 'q-good', bars: 4 };
  if (ms < 100) return { cls: 'q-mid', bars: 3 };
  if (ms < 150) return { cls: 'q-mid', bars: 2 };
  return { cls: 'q-bad', bars: 1 };
}

// The check's progress, the toast when it has just finished, and the route list.
export function renderCheck(f) {
  const { check, running, active } = f;
  $('progress').hidden = !running;
  const pct = Math.round((Number(check.progress) || 0) * 100);
  $('progressBar').style.width = pct + '%';
  if (running) {
    $('progressText').textContent = String(check.stage || 'Подготовка').replace(/(…|\.\.\.)\s*$/, '');
  }

  if (prevCheckRunning && !running) {
    if (check.best) toast('success', 'Соединение проверено', check.summary);
    else toast('error', 'Маршрут не найден', check.error || check.summary || 'Попробуйте ещё раз позже');
  }
  prevCheckRunning = running;

  // routes cannot be chosen while a route is in use
  $('routes').classList.toggle('locked', active);
  renderRoutes();
}

// The panel's sub-line: what the check looks for, or the route it chose; and, when the check could
// not get the routing core, what that left untested and why.
export function renderRouteSub(f, plan) {
  const { check, running, chosen, selected } = f;
  const sub = $('routeSub');
  const subText = (t) => {
    clearError(sub);
    sub.textContent = t;
  };
  if (running && !chosen) {
    subText('Ищем маршрут с лучшей связью, при котором доступны все адреса Rockstar и RedM.');
  } else if ((check.done || chosen) && check.selected) {
    const name = selected ? selected.name : check.selected;
    const proxied = !selected || selected.kind !== 'direct';
    subText('Маршрут: ' + name + (proxied ? ' — RedM пойдёт через прокси, остальные программы напрямую' : '') + '.');
  } else if (check.done) {
    subText(check.summary || 'Рабочий маршрут не найден.');
  } else if (check.error) {
    // a run that broke off without reaching its end
    showError(sub, check.error);
  }

  const note = $('checkNote');
  const coreFailed = check.done && !running && !!check.error && (Number(plan.nodes) > 0 || !!plan.warp);
  note.hidden = !coreFailed;
  if (coreFailed) renderCoreNote(note, check.error, plan);
}

// A check that could not get the routing core tested the direct connection only: the panel
// says what went untested and why.
function renderCoreNote(box, raw, plan) {
  const untested = [];
  const nodes = Number(plan.nodes) || 0;
  if (nodes) untested.push('серверы Vesk (' + nodes + ')');
  if (plan.warp) untested.push('Cloudflare WARP');
  const lead = 'Не удалось скачать ядро маршрутов — ' + untested.join(' и ') + ' не проверены, проверено только прямое подключение.';
  const key = lead + '\n' + raw;
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  const cause = el('div', 'note-cause');
  showError(cause, raw);
  box.replaceChildren(el('div', 'note-lead', lead), cause);
}

let lastRouteKey = '';

const KIND_TAGS = { direct: 'без прокси', warp: 'бесплатный', node: 'Vesk' };

function renderRoutes() {
  const box = $('routes');
  const check = (last && last.check) || {};
  const results = Array.isArray(check.results) ? check.results : [];
  const key = JSON.stringify(results.map((r) => r.id));
  if (results.length === 0) {
    box.replaceChildren();
  } else if (key !== lastRouteKey) {
    // new set of routes: rebuild with the entry animation; a row in focus keeps it
    const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest('.route');
    const focusId = focused && box.contains(focused) ? focused.dataset.id : null;
    const focusExp = !!(focusId && document.activeElement.classList.contains('route-exp'));
    const rows = results.map((r, i) => {
      const row = el('div');
      fillRow(row, r, check, true);
      row.style.animationDelay = i * 60 + 'ms';
      return row;
    });
    box.replaceChildren(...rows);
    const again = focusId && rows.find((r) => r.dataset.id === focusId);
    if (again) (again.querySelector(focusExp ? '.route-exp' : '.route-btn') || again.querySelector('.route-btn')).focus();
    setTimeout(() => {
      for (const row of rows) {
        row.classList.remove('enter');
        row.style.animationDelay = '';
      }
    }, 700);
  } else {
    // same routes: update in place so the list does not jump and focus stays where it is
    results.forEach((r, i) => {
      const row = box.children[i];
      fillRow(row, r, check, row.classList.contains('enter'));
    });
  }
  lastRouteKey = key;
  renderRoutePick(check, results);
}

// The player's own choice is marked, with the way back to the check's; otherwise a line says
// that a route can be chosen, while there is a choice to make.
function renderRoutePick(check, results) {
  const st = (last && last.settings) || {};
  const t = (last && last.tunnel) || {};
  const locked = t.state === 'running' || t.state === 'starting';
  const manual = isManual(check, st);
  const passed = results.filter((r) => r.ok).length;
  const line = $('routePick');
  let text = '';
  if (manual) text = locked ? 'Маршрут выбран вручную.' : 'Маршрут выбран вручную — лаунчер не выбирал его сам.';
  else if (!locked && !check.running && passed > 1) text = 'Нажмите на маршрут, чтобы выбрать другой.';
  line.hidden = !text;
  $('routePickText').textContent = text;
  $('btnAuto').hidden = !manual || locked;
}

function isManual(check, st) {
  return !!st.manualRoute && !!check.selected && !!check.best && check.selected !== check.best;
}

// A row: a button that chooses the route (its icon, name, detail and ping), and beside it the
// expander of its target list. Built once and then updated, so that a button in focus keeps it.
function fillRow(row, r, check, entering) {
  const ok = !!r.ok;
  const t = (last && last.tunnel) || {};
  // the route in use shows the session's live ping, the same figure as the badge, lost as lost
  const inUse = t.state === 'running' && t.route === r.id;
  const silent = inUse && sessionHealth(Array.isArray(t.pings) ? t.pings : []).kind === 'lost';
  const live = inUse && Number(t.pingMs) ? Number(t.pingMs) : 0;
  const shownPing = live || Number(r.pingMs) || 0;
  const q = ok && !silent ? quality(shownPing) : { cls: 'q-bad', bars: 0 };
  const locked = t.state === 'running' || t.state === 'starting';
  const isSelected = r.id === check.selected;
  const cls = ['route', ok ? 'ok' : 'bad'];
  if (isSelected) cls.push('selected');
  if (expanded.has(r.id)) cls.push('open');
  if (entering) cls.push('enter');
  row.className = cls.join(' ');
  row.dataset.id = r.id;

  let btn = row.querySelector('.route-btn');
  if (!btn) {
    btn = el('button', 'route-btn');
    btn.type = 'button';
    row.replaceChildren(btn);
  }
  btn.setAttribute('aria-pressed', String(isSelected));
  // a failed route, or any while one is in use, cannot be chosen; it can still be read
  if (!ok || locked) btn.setAttribute('aria-disabled', 'true');
  else btn.removeAttribute('aria-disabled');

  const icon = el('img', 'route-icon');
  icon.alt = '';
  icon.src = !ok ? 'img/cross.png' : r.kind === 'direct' ? 'img/tick.png' : 'img/star.png';

  const main = el('span', 'route-main');
  const nameLine = el('span', 'route-name');
  nameLine.append(el('span', 'route-title', r.name || r.id));
  if (check.best && r.id === check.best) nameLine.append(el('span', 'tag tag-best', 'лучший'));
  if (isSelected && isManual(check, (last && last.settings) || {})) nameLine.append(el('span', 'tag tag-manual', 'выбран вами'));
  if (KIND_TAGS[r.kind]) nameLine.append(el('span', 'tag', KIND_TAGS[r.kind]));

  const detail = el('span', 'route-detail');
  if (ok) {
    let text = r.detail || '';
    if (Number(r.lossPct)) text += ' · потери ' + Math.round(Number(r.lossPct)) + '%';
    if (r.pingMethod === 'http') text += ' · TCP';
    detail.append(text);
    if (r.warn) {
      detail.append(' · ');
      detail.append(el('span', 'warn', '⚠ ' + r.warn));
    }
    appendRouteQuality(detail, r);
  } else {
    const said = explain(r.error);
    const err = el('span', 'err', said.text || 'недоступен');
    if (said.raw) err.title = said.raw;
    detail.append(err);
  }
  const targets = Array.isArray(r.targets) ? r.targets : [];
  // a route's verdict may come before its optional targets have answered
  if (check.running && targets.some((x) => x.running)) {
    detail.append(' · ');
    detail.append(el('span', 'pending', 'проверяем адреса…'));
  }
  main.append(nameLine, detail);

  const right = el('span', 'route-right');
  const pingEl = el('span', 'route-ping ' + q.cls);
  if (ok && !silent) {
    pingEl.append(String(Math.round(shownPing)));
    pingEl.append(el('span', 'unit', 'мс'));
  } else {
    pingEl.append('—');
  }
  const bars = el('span', 'bars ' + q.cls);
  for (let i = 0; i < 4; i++) bars.append(el('i', i < q.bars ? 'on' : ''));
  right.append(pingEl, bars);
  btn.replaceChildren(icon, main, right);

  let exp = row.querySelector('.route-exp');
  let list = row.querySelector('.route-targets');
  if (!targets.length) {
    exp?.remove();
    list?.remove();
    return;
  }
  if (!exp) {
    exp = el('button', 'route-exp', 'адреса');
    exp.type = 'button';
    list = el('ul', 'route-targets');
    list.id = 'targets-' + r.id.replace(/[^\w-]/g, '_');
    exp.setAttribute('aria-controls', list.id);
    row.append(exp, list);
  }
  exp.setAttribute('aria-expanded', String(expanded.has(r.id)));
  exp.setAttribute('aria-label', 'Адреса маршрута ' + (r.name || r.id));
  list.replaceChildren(...targets.map((x) => {
    const item = el('li', 't ' + (x.running ? 't-run' : x.ok ? 't-ok' : 't-bad') + (x.required ? '' : ' t-opt'),
      (x.group || '') + ': ' + (x.name || ''));
    item.title = x.running ? 'проверяется' : x.err || 'HTTP ' + (x.status || 0);
    return item;
  }));
}

// The route's ping, jumps and loss in the launcher's words, and why the automatic choice passes
// it over after a bad session; nothing when the launcher sends neither.
function appendRouteQuality(detail, r) {
  if (r.quality) detail.append(el('div', 'route-quality', r.quality));
  if (r.passedOver) detail.append(el('div', 'route-passed-over warn', r.passedOver));
}

$('routes').addEventListener('click', (e) => {
  const row = e.target.closest('.route');
  if (!row) return;
  const id = row.dataset.id;
  if (e.target.closest('.route-exp')) {
    if (expanded.has(id)) expanded.delete(id); else expanded.add(id);
    renderRoutes();
    return;
  }
  if (!e.target.closest('.route-btn')) return;
  if (!row.classList.contains('ok')) return;
  const state = last && last.tunnel && last.tunnel.state;
  if (state === 'running' || state === 'starting') return;
  command('POST', '/api/select', { id }, 'Маршрут');
});

$('btnAuto').addEventListener('click', () => {
  const best = last && last.check && last.check.best;
  if (best) command('POST', '/api/select', { id: best }, 'Маршрут');
});
