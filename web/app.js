'use strict';

// The launcher's page: polls the local API, shows the check, the routes, the
// session and the update, sends the player's commands, and shows the
// community's news, rules and gallery through the launcher's site proxy.
(() => {

// The community site (for its site-relative links and pictures) and the game
// client's download page (when the launcher's state names none). Same sites as
// the launcher configuration's site base and game download address.
const SITE_BASE = 'https://vesk.example.org';
const REDM_DOWNLOAD = 'https://redm.net/';

// The API token. The window's address carries a single-use code ("c") that
// the launcher trades for it once; an address given by hand may carry the
// token itself ("t"). It is kept for this tab, so that a reload keeps working,
// and taken out of the address bar.
let token = '';
const TOKEN_KEY = 'veskToken';

async function obtainToken() {
  const query = new URLSearchParams(location.search);
  token = query.get('t') || sessionStorage.getItem(TOKEN_KEY) || '';
  const code = query.get('c');
  if (code && !query.get('t')) {
    try {
      const res = await fetch('/api/session', { method: 'POST', headers: { 'X-Code': code }, cache: 'no-store' });
      if (res.ok) token = (await res.json()).token || token;
    } catch {
      // the launcher is away: the kept token, if any, stays
    }
  }
  if (token) sessionStorage.setItem(TOKEN_KEY, token);
  if (query.has('c') || query.has('t')) history.replaceState(null, '', '/');
}

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function muted(text) { return el('div', 'muted', text); }

// ---------------------------------------------------------------- errors for the player

// Failures reach the page as the system, the routing core or the network put them, often in
// English and with paths. Each kind maps to one Russian sentence with its cause and the player's
// next step; the original stays behind "Подробнее" (and in the support report's log).
const REPORT_STEP = 'если повторится — сохраните отчёт в настройках и отправьте его администрации.';
// The first kind that matches decides.
const ERROR_KINDS = [
  [/администратора отменён|elevation.*(cancel|denied)|operation was canceled/i,
    'Windows не получил разрешения. Нажмите «Играть» ещё раз и ответьте «Да» — без разрешения маршрут не включить.'],
  [/ошибка конфигурации маршрута/i, 'Маршрут собран с ошибкой. Выберите другой маршрут; ' + REPORT_STEP],
  [/ядро маршрута завершилось без отчёта/i, 'Ядро маршрута остановилось. Нажмите «Сменить маршрут» или «Играть» ещё раз.'],
  [/ядро не ответило|ядро не запустилось/i, 'Ядро маршрута не ответило вовремя. Нажмите «Играть» ещё раз; ' + REPORT_STEP],
  [/exit status|FATAL|start service|ядро завершилось|процесс ядра завершился|cannot create a file/i,
    'Ядро маршрута не запустилось. Закройте другие VPN-программы и нажмите «Играть» ещё раз; ' + REPORT_STEP],
  [/redm[^\\/]*\.exe.*(permission denied|access is denied|отказано в доступе)/i,
    'Windows не даёт запустить RedM. Проверьте, не заблокировал ли его антивирус, и укажите путь к RedM.exe заново.'],
  [/permission denied|access is denied|отказано в доступе/i,
    'Нет доступа к нужному файлу. Закройте программы, которые могут его держать, и попробуйте ещё раз.'],
  [/no such host|could not resolve|resolve host|name resolution|getaddrinfo|имя не найдено/i,
    'Не удалось найти адрес в сети. Проверьте подключение к интернету и попробуйте ещё раз.'],
  [/redm[^\\/]*\.exe.*(no such file|not found|cannot find)/i,
    'RedM.exe не найден по сохранённому пути. Укажите путь к RedM заново.'],
  [/no such file or directory|cannot find the (file|path)/i, 'Нужный файл не найден. Переустановите лаунчер; ' + REPORT_STEP],
  [/timed? ?out|timeout|deadline exceeded/i, 'Сервер не ответил вовремя. Проверьте интернет и попробуйте ещё раз.'],
  [/connection refused|econnrefused/i, 'Сервер отказал в соединении. Попробуйте позже или выберите другой маршрут.'],
  [/connection reset|econnreset|broken pipe/i, 'Соединение оборвалось — возможно, его блокирует провайдер. Попробуйте другой маршрут.'],
  [/certificate|x509|handshake/i, 'Защищённое соединение не удалось. Проверьте дату и время на компьютере и попробуйте ещё раз.'],
  [/^HTTP (\d{3})$/, (m) => 'Сервер ответил ошибкой ' + m[1] + '. Попробуйте ещё раз позже.'],
];
const UNKNOWN_ERROR = 'Что-то пошло не так. Попробуйте ещё раз; ' + REPORT_STEP;

// A text that no player should be shown as it is: no Russian in it, a file path at its start, or
// a program's own English after a colon.
function looksRaw(text) {
  return !/[а-яё]/i.test(text) || /^([a-z]:[\\/]|\/)/i.test(text) || /exit status|:\s+[a-z]{4,}/i.test(text);
}

// The player's sentence for a failure text, and the original when they differ.
function explain(raw) {
  const text = String(raw || '').trim();
  if (!text) return { text: '', raw: '' };
  for (const [re, say] of ERROR_KINDS) {
    const m = re.exec(text);
    if (m) return { text: typeof say === 'function' ? say(m) : say, raw: text };
  }
  if (looksRaw(text)) return { text: UNKNOWN_ERROR, raw: text };
  // the launcher's own texts are meant for the player; a sentence starts with a capital
  return { text: text[0].toUpperCase() + text.slice(1), raw: '' };
}

// "Подробнее": the original failure text, opened on demand; a disclosure the keyboard reaches.
function detailsOf(raw) {
  const d = el('details', 'more');
  d.append(el('summary', null, 'Подробнее'), el('div', 'more-raw', raw));
  return d;
}

// Fills box with the explained failure: its sentence, then its details when there are any.
function showError(box, raw) {
  const text = String(raw || '');
  if (box.dataset.raw === text && box.childNodes.length) return; // unchanged: an opened "Подробнее" stays open
  box.dataset.raw = text;
  const e = explain(text);
  box.replaceChildren(e.text);
  if (e.raw) box.append(detailsOf(e.raw));
}

function clearError(box) {
  delete box.dataset.raw;
  box.replaceChildren();
}

// ---------------------------------------------------------------- session chart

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

function renderChart(pings) {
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

// ---------------------------------------------------------------- API calls

async function api(method, path, body) {
  const init = {
    method,
    headers: { 'X-Token': token, 'Content-Type': 'application/json' },
    cache: 'no-store',
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new Error('Нет связи с лаунчером');
  }
  const ct = res.headers.get('Content-Type') || '';
  let data = null;
  if (ct.includes('json')) {
    try { data = await res.json(); } catch { data = null; }
  } else {
    data = await res.text();
  }
  if (!res.ok) {
    const msg = data && typeof data === 'object' && typeof data.error === 'string' && data.error
      ? data.error : 'HTTP ' + res.status;
    throw new Error(msg);
  }
  return data;
}

// A command of the player: errors become a toast, and the state is polled
// right after the reply so the page reflects it without waiting for the loop.
async function command(method, path, body, errTitle) {
  try {
    return await api(method, path, body);
  } catch (e) {
    toast('error', errTitle, e.message);
    return undefined;
  } finally {
    poll();
  }
}

function openExternal(url) {
  if (!url) return;
  api('POST', '/api/open', { url }).catch(() => {});
}

function imgURL(u) {
  if (!u) return '';
  if (u.startsWith('/')) u = SITE_BASE + u;
  return '/api/img?t=' + encodeURIComponent(token) + '&u=' + encodeURIComponent(u);
}

// ---------------------------------------------------------------- polling

let last = null;
let links = {};
let lastNoticeId = 0;
const expanded = new Set();
let prevCheckRunning = false;
let firstRender = true;
let prevTunnelState = 'idle';
let pollInFlight = false;
// Bumped when a settings change has been answered: a state reply requested
// before that must not flip the toggles back to the old values.
let settingsEpoch = 0;
let settingsPending = 0;

// Numbers the state requests, so that a reply asked for before a command can be told apart.
let pollSeq = 0;

async function poll() {
  if (pollInFlight) return;
  pollInFlight = true;
  const epoch = settingsEpoch;
  const seq = ++pollSeq;
  try {
    const s = await api('GET', '/api/state?since=' + lastNoticeId);
    try {
      render(s, epoch, seq);
    } catch (e) {
      console.error(e); // a fault of the page must not stop the polling loop
    }
  } catch {
    // the launcher may be restarting; the next poll tries again
  } finally {
    pollInFlight = false;
  }
}

function busy() {
  if (!last) return false;
  const c = last.check || {};
  const t = last.tunnel || {};
  const u = last.update || {};
  return !!c.running || t.state === 'starting' || u.state === 'downloading' || u.state === 'installing';
}

async function loop() {
  await poll();
  setTimeout(loop, busy() ? 500 : 1500);
}

// ---------------------------------------------------------------- render

function quality(ms) {
  if (ms < 60) return { cls: 'q-good', bars: 4 };
  if (ms < 100) return { cls: 'q-mid', bars: 3 };
  if (ms < 150) return { cls: 'q-mid', bars: 2 };
  return { cls: 'q-bad', bars: 1 };
}

function render(s, epoch, seq) {
  if (!s || typeof s !== 'object') return;
  // 1. keep the reply
  last = s;
  links = s.links && typeof s.links === 'object' ? s.links : {};
  const ver = 'v' + (s.version || '');
  $('ver').textContent = ver;
  $('setVer').textContent = ver;

  const check = s.check || {};
  const tunnel = s.tunnel || {};
  const results = Array.isArray(check.results) ? check.results : [];
  const running = !!check.running;
  // a running check may have chosen its route already: the rest of it cannot
  // change the choice, so the route can be played while the others are tested
  const chosen = running && !!check.chosen && !!check.selected;
  const tstate = tunnel.state || 'idle';
  const active = tstate === 'running' || tstate === 'starting';
  const selected = results.find((r) => r.id === check.selected) || null;

  // 2. check progress
  $('progress').hidden = !running;
  const pct = Math.round((Number(check.progress) || 0) * 100);
  $('progressBar').style.width = pct + '%';
  if (running) {
    $('progressText').textContent = String(check.stage || 'Подготовка').replace(/(…|\.\.\.)\s*$/, '');
  }

  // 3. the check has just finished
  if (prevCheckRunning && !running) {
    if (check.best) toast('success', 'Соединение проверено', check.summary);
    else toast('error', 'Маршрут не найден', check.error || check.summary || 'Попробуйте ещё раз позже');
  }
  prevCheckRunning = running;

  // 4. routes; they cannot be chosen while a route is in use
  $('routes').classList.toggle('locked', active);
  renderRoutes();

  // 5. ping badge: the session's last live ping while it runs, lost pings shown as lost
  const pings = tstate === 'running' && Array.isArray(tunnel.pings) ? tunnel.pings : [];
  const health = sessionHealth(pings);
  let ping = null;
  if (tstate === 'running' && Number(tunnel.pingMs)) ping = Number(tunnel.pingMs);
  else if (selected) ping = Number(selected.pingMs) || 0;
  const badge = $('pingBadge');
  const lost = tstate === 'running' && health.kind === 'lost';
  badge.hidden = ping === null && !lost;
  if (lost) {
    badge.className = 'ping-badge q-bad lost';
    badge.querySelector('.ping-val').textContent = '—';
    badge.title = 'нет ответа ' + health.silent + ' с';
  } else if (ping !== null) {
    badge.className = 'ping-badge ' + quality(ping).cls;
    badge.querySelector('.ping-val').textContent = String(Math.round(ping));
    badge.title = '';
  }

  // 6. sub-line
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

  // the check could not get the routing core: what that left untested, and why
  const note = $('checkNote');
  const plan = s.routes || {};
  const coreFailed = check.done && !running && !!check.error && (Number(plan.nodes) > 0 || !!plan.warp);
  note.hidden = !coreFailed;
  if (coreFailed) renderCoreNote(note, check.error, plan);

  // 7. session box: one status that reads at a glance and changes colour with the connection
  const brokenSession = tstate === 'error' && !!tunnel.since && !!tunnel.error;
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
  renderSideStatus(status, lost ? null : ping);
  renderChart(pings);
  renderSessionCard(check.lastSession, active);

  // 8. a failed tunnel start keeps its text in the hint; a session that broke says it in its box
  const hint = $('playHint');
  const tunnelError = tstate === 'error' && tunnel.error && !brokenSession ? String(tunnel.error) : '';
  if (tunnelError && (prevTunnelState !== 'error' || hint.dataset.raw !== tunnelError)) showError(hint, tunnelError);
  hint.classList.toggle('error', !!tunnelError);
  prevTunnelState = tstate;

  // 9. buttons
  const redm = s.redm || {};
  const btnCheck = $('btnCheck');
  btnCheck.disabled = running || active;
  btnCheck.hidden = active;
  btnCheck.textContent = running ? 'Проверяем…' : check.done ? 'Проверить снова' : 'Проверить соединение';
  const btnPlay = $('btnPlay');
  // without the game a play cannot work: the button beside it sets the path
  btnPlay.disabled = !(tstate === 'running' || ((!running || chosen) && check.selected && tstate !== 'starting' && redm.found));
  btnPlay.textContent = tstate === 'running' ? 'Запустить снова' : tstate === 'starting' ? 'Подключаем…' : 'Играть';
  $('btnSetPath').hidden = !!redm.found || active;
  $('btnStop').hidden = !(tstate === 'running' && !tunnel.direct);

  // 10. hint
  if (!tunnelError) {
    let h = '';
    if (switching) h = switching === 'stopping' ? 'Меняем маршрут: отключаем текущий…' : 'Меняем маршрут: проверяем соединение, затем RedM запустится снова.';
    else if (!redm.found) h = 'RedM не найден — нажмите «Указать путь к RedM» или установите игру.';
    else if (running && !chosen) h = '«Играть» станет доступна, как только найдётся маршрут.';
    else if (!check.done && !chosen) h = 'Сначала проверьте соединение.';
    else if (!check.selected) h = 'Рабочий маршрут не найден. Проверьте интернет и попробуйте снова.';
    // once the game is being started, the hints of its session take over
    else if (chosen && !active) h = 'Маршрут выбран — можно играть, остальные маршруты ещё проверяются.';
    else if (tstate === 'idle' && (!selected || selected.kind !== 'direct')) {
      h = 'При запуске Windows попросит разрешение — оно нужно, чтобы направить трафик RedM через выбранный маршрут.';
    } else if (tstate === 'running') h = 'Маршрут отключится сам, когда вы закроете RedM.';
    // written only when it changes: the hint is read out to a screen reader as it changes
    if (hint.dataset.raw !== undefined || hint.textContent !== h) {
      clearError(hint);
      hint.textContent = h;
    }
  }
  continueSwitch(check, seq);

  // 11. settings
  const st = s.settings || {};
  if (settingsPending === 0 && epoch === settingsEpoch) {
    $('optAutoCheck').checked = !!st.autoCheck;
    $('optForceProxy').checked = !!st.forceProxy;
    $('optCloseOnPlay').checked = !!st.closeOnPlay;
  }
  $('redmPath').textContent = redm.found && redm.path ? redm.path : 'RedM не найден';

  // 12. update
  renderUpdate(s.update || {});
  // a build without a release key says so
  $('unsignedNote').hidden = s.unsigned !== true;

  // 13. notices; the first render only takes their ids
  const notices = Array.isArray(s.notices) ? s.notices : [];
  for (const n of notices) {
    const id = Number(n.id) || 0;
    if (id <= lastNoticeId) continue;
    if (!firstRender) toast(n.type, n.title, n.text);
    lastNoticeId = id;
  }
  firstRender = false;
}

// How the session's live pings stand: "lost" while the latest went unanswered (silent: seconds
// since the last answer, or since the session began), "recovered" for a while after a loss.
const RECOVERED_FOR_S = 30;

function sessionHealth(pings) {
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

// "Сменить маршрут": the route in use stopped answering. It is stopped, the connection checked
// again, and the route that check chooses played. Only the new check decides: replies asked for
// before it began are passed over, and a finished check counts once the new one was seen running
// or it differs from the check before.
let switching = null; // null, 'stopping' or 'checking'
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

function continueSwitch(check, seq) {
  if (switching !== 'checking' || !(seq > switchAfter)) return;
  if (check.running) switchSawRun = true;
  if (check.running && !check.chosen) return;
  if (!check.running && !switchSawRun && checkPrint(check) === switchFrom) return; // still the old check
  switching = null;
  // without a route the check's own notice says so
  if (check.selected) command('POST', '/api/play', undefined, 'Не удалось начать игру');
}

function renderUpdate(u) {
  const latest = u.latest || '';
  const texts = {
    idle: '—',
    checking: 'Проверяем обновления…',
    uptodate: 'Установлена последняя версия',
    available: 'Доступна версия ' + latest,
    downloading: 'Загрузка ' + latest + '…',
    installing: 'Установка…',
    error: u.error || 'Ошибка обновления',
  };
  $('updText').textContent = Object.prototype.hasOwnProperty.call(texts, u.state) ? texts[u.state] : '';
  $('btnUpd').textContent = u.state === 'available' ? 'Обновить' : 'Проверить обновления';
  // an available update is told on the home page too, with its size
  const available = u.state === 'available';
  $('updNotice').hidden = !available;
  if (available) {
    const size = sizeText(u.size);
    $('updNoticeText').textContent = 'Доступна новая версия лаунчера ' + latest + (size ? ' (' + size + ')' : '') + '.';
  }

  const on = u.state === 'downloading' || u.state === 'installing';
  $('updOverlay').hidden = !on;
  if (on) {
    const pct = Math.round((Number(u.progress) || 0) * 100);
    $('updTitle').textContent = 'Обновление до ' + latest;
    $('updBar').style.width = pct + '%';
    const size = sizeText(u.size);
    $('updSub').textContent = u.state === 'installing' ? 'Перезапуск лаунчера…' : pct + '%' + (size ? ' из ' + size : '');
  }
}

// A file size for the player: megabytes with one decimal, or nothing when not given.
function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '';
  return (n / 1048576).toFixed(1).replace('.', ',') + ' МБ';
}

// Before an update is installed the player sees what it brings and its size, and may decline.
function openUpdateDialog() {
  const u = (last && last.update) || {};
  const frag = document.createDocumentFragment();
  const size = sizeText(u.size);
  frag.append(el('p', null, 'Версия ' + (u.latest || '') + (size ? ', ' + size : '') +
    '. Лаунчер скачает её, перезапустится и откроется снова; игровая сессия должна быть завершена.'));
  const notes = String(u.notes || '').trim();
  frag.append(el('div', 'upd-notes', notes || 'Описание изменений к этой версии не приложено.'));
  const buttons = el('div', 'upd-actions');
  const apply = el('button', 'btn btn-small btn-apply', 'Обновить сейчас');
  const cancel = el('button', 'btn btn-small', 'Не сейчас');
  apply.addEventListener('click', () => {
    closeModal();
    command('POST', '/api/update?action=apply', undefined, 'Обновление');
  });
  cancel.addEventListener('click', closeModal);
  buttons.append(apply, cancel);
  frag.append(buttons);
  openModal('Обновление лаунчера', frag);
}
$('btnUpdHome').addEventListener('click', openUpdateDialog);

// ---------------------------------------------------------------- route list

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

// ---------------------------------------------------------------- toasts

const TOAST_ICONS = { success: 'img/tick.png', error: 'img/cross.png', warning: 'img/warning.png', info: 'img/star.png' };

function toast(type, title, text) {
  const box = $('toasts');
  const known = Object.prototype.hasOwnProperty.call(TOAST_ICONS, type);
  const t = el('div', 'toast' + (known ? ' toast-' + type : ''));
  const icon = el('img', 'toast-icon');
  icon.alt = '';
  icon.src = known ? TOAST_ICONS[type] : 'img/star.png';
  const body = el('div', 'toast-body');
  body.append(el('div', 'toast-title', title || ''));
  // a failure in the player's words, its original behind "Подробнее"
  const said = type === 'error' || type === 'warning' ? explain(text) : { text: text || '', raw: '' };
  if (said.text) body.append(el('div', 'toast-text', said.text));
  if (said.raw) body.append(detailsOf(said.raw));
  t.append(icon, body);
  box.append(t);
  while (box.children.length > 4) box.firstElementChild.remove();
  // a toast being read (its "Подробнее" opened or in focus) stays until left
  const leave = () => {
    if (t.matches(':focus-within') || t.querySelector('details[open]')) {
      setTimeout(leave, 1000);
      return;
    }
    t.classList.add('leaving');
    setTimeout(() => t.remove(), 650);
  };
  setTimeout(leave, type === 'error' ? 8000 : 5000);
}

// ---------------------------------------------------------------- actions

$('btnCheck').addEventListener('click', () => command('POST', '/api/check', undefined, 'Проверка'));
$('btnPlay').addEventListener('click', () => command('POST', '/api/play', undefined, 'Не удалось начать игру'));
$('btnStop').addEventListener('click', () => command('POST', '/api/stop', undefined, 'Маршрут'));

async function saveToggles() {
  if (!last || !last.settings) return;
  const body = Object.assign({}, last.settings, {
    autoCheck: $('optAutoCheck').checked,
    forceProxy: $('optForceProxy').checked,
    closeOnPlay: $('optCloseOnPlay').checked,
  });
  // The game path stays out: a path set since the last poll must not be undone.
  delete body.redmPath;
  settingsPending++;
  try {
    await api('POST', '/api/settings', body);
  } catch (e) {
    toast('error', 'Настройки', e.message);
  } finally {
    settingsPending--;
    settingsEpoch++;
  }
  poll();
}
for (const id of ['optAutoCheck', 'optForceProxy', 'optCloseOnPlay']) {
  $(id).addEventListener('change', saveToggles);
}

// Game path buttons that may wait on a dialog or a disk search show that they
// are busy and cannot be pressed twice.
async function redmCall(btn, busyText, path, body, okTitle) {
  const idleText = btn.textContent;
  if (busyText) {
    btn.disabled = true;
    btn.textContent = busyText;
  }
  try {
    const r = await api('POST', path, body);
    const found = r && typeof r === 'object' && r.path ? String(r.path) : '';
    if (found) toast('success', okTitle, found);
    return found;
  } catch (e) {
    toast('error', 'RedM', e.message);
    return '';
  } finally {
    if (busyText) {
      btn.disabled = false;
      btn.textContent = idleText;
    }
    poll();
  }
}

// "Указать путь к RedM" beside the disabled play: the file dialog, and where there is none (or it
// fails) the settings' path field.
$('btnSetPath').addEventListener('click', async (e) => {
  const btn = e.currentTarget;
  const idle = btn.textContent;
  btn.disabled = true;
  btn.textContent = 'Открываю…';
  let found = '';
  let failure = null;
  try {
    const r = await api('POST', '/api/browse-redm');
    found = r && typeof r === 'object' && r.path ? String(r.path) : '';
  } catch (err) {
    failure = err;
  } finally {
    btn.disabled = false;
    btn.textContent = idle;
  }
  if (found) toast('success', 'RedM указан', found);
  else if (failure) {
    toast('warning', 'RedM', failure.message);
    showTab('settings');
    $('redmInput').focus();
  }
  poll();
});

$('btnBrowse').addEventListener('click', (e) => redmCall(e.currentTarget, 'Открываю…', '/api/browse-redm', undefined, 'RedM указан'));
$('btnFindRedm').addEventListener('click', (e) => redmCall(e.currentTarget, 'Ищу…', '/api/find-redm', undefined, 'RedM найден'));

async function setRedm() {
  const input = $('redmInput');
  const path = input.value.trim();
  if (!path) {
    toast('warning', 'RedM', 'Вставьте путь к RedM.exe');
    return;
  }
  if (await redmCall($('btnSetRedm'), '', '/api/set-redm', { path }, 'RedM указан')) input.value = '';
}
$('btnSetRedm').addEventListener('click', setRedm);
$('redmInput').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    setRedm();
  }
});

$('btnRedmDl').addEventListener('click', () => {
  const redm = (last && last.redm) || {};
  openExternal(redm.download || REDM_DOWNLOAD);
});
$('btnReport').addEventListener('click', async () => {
  const b = $('btnReport');
  b.disabled = true;
  await command('POST', '/api/report', undefined, 'Отчёт не сохранён');
  b.disabled = false;
});
$('btnLogs').addEventListener('click', () => {
  api('POST', '/api/folder?which=logs').catch(() => {});
});
$('btnUpd').addEventListener('click', () => {
  const available = last && last.update && last.update.state === 'available';
  if (available) openUpdateDialog();
  else command('POST', '/api/update?action=check', undefined, 'Обновление');
});
for (const b of document.querySelectorAll('[data-link]')) {
  b.addEventListener('click', () => {
    const url = links[b.dataset.link];
    if (typeof url === 'string' && url) openExternal(url);
  });
}

// Links from the community site open in the player's own browser, never in
// the launcher's window.
function takeOverLink(e) {
  const a = e.target.closest && e.target.closest('a[href]');
  if (!a) return;
  e.preventDefault();
  openExternal(a.getAttribute('href'));
}
document.addEventListener('click', takeOverLink);
document.addEventListener('auxclick', takeOverLink);

// ---------------------------------------------------------------- tabs

const loaded = { news: false, rules: false, gallery: false };
const loading = { news: false, rules: false, gallery: false };

function showTab(name) {
  for (const b of document.querySelectorAll('.nav-item')) b.classList.toggle('active', b.dataset.tab === name);
  for (const sec of document.querySelectorAll('.section')) sec.classList.toggle('active', sec.id === name);
  if (name === 'news' && !loaded.news) loadNews();
  if (name === 'rules' && !loaded.rules) loadRules();
  if (name === 'gallery' && !loaded.gallery) loadGallery();
}
for (const b of document.querySelectorAll('.nav-item')) b.addEventListener('click', () => showTab(b.dataset.tab));
for (const b of document.querySelectorAll('[data-goto]')) b.addEventListener('click', () => showTab(b.dataset.goto));

// ---------------------------------------------------------------- community site

function site(path) { return api('GET', '/api/site?p=' + path); }

function parseHTML(text) {
  return new DOMParser().parseFromString(typeof text === 'string' ? text : '', 'text/html');
}

function asJSON(data) {
  if (typeof data !== 'string') return data;
  try { return JSON.parse(data); } catch { throw new Error('неверный ответ сайта'); }
}

function oneLine(node) { return node ? node.textContent.replace(/\s+/g, ' ').trim() : ''; }

const ALLOWED = new Set(['P', 'BR', 'STRONG', 'B', 'EM', 'I', 'U', 'S', 'A', 'UL', 'OL', 'LI', 'IMG',
  'H1', 'H2', 'H3', 'H4', 'BLOCKQUOTE', 'CODE', 'PRE', 'SPAN', 'DIV', 'HR', 'TABLE', 'TR', 'TD', 'TH',
  'TBODY', 'THEAD']);
const DROPPED = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'NOSCRIPT', 'TEMPLATE',
  'BUTTON', 'FORM', 'INPUT', 'SVG', 'LINK', 'META']);

function linkTarget(href) {
  if (typeof href !== 'string') return '';
  if (/^https?:/i.test(href)) return href;
  if (href.startsWith('/')) return SITE_BASE + href;
  return '';
}

// Rebuilds site content from scratch: only listed elements, no attributes but
// a checked link target or a proxied picture, text always as text.
function sanitize(node) {
  const frag = document.createDocumentFragment();
  sanitizeInto(node, frag);
  return frag;
}

function sanitizeInto(src, dst) {
  for (const child of src.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) {
      dst.append(document.createTextNode(child.data));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const tag = child.tagName.toUpperCase();
    if (DROPPED.has(tag)) continue;
    if (!ALLOWED.has(tag)) {
      sanitizeInto(child, dst);
      continue;
    }
    let out;
    if (tag === 'IMG') {
      const srcAttr = child.getAttribute('src') || '';
      if (!/^https?:/i.test(srcAttr) && !srcAttr.startsWith('/')) continue;
      out = document.createElement('img');
      out.alt = '';
      out.loading = 'lazy';
      out.src = imgURL(srcAttr);
      out.addEventListener('error', () => out.remove());
    } else {
      out = document.createElement(tag.toLowerCase());
      if (tag === 'A') {
        const href = linkTarget(child.getAttribute('href'));
        if (href) out.setAttribute('href', href);
      }
    }
    sanitizeInto(child, out);
    dst.append(out);
  }
}

// ---- news

let newsItems = null;

async function fetchNews() {
  const doc = parseHTML(await site('/news'));
  return Array.from(doc.querySelectorAll('article.news-card'), (card) => {
    const body = card.querySelector('.news-body');
    const p = body && body.querySelector('p');
    const img = body && body.querySelector('img');
    return {
      meta: oneLine(card.querySelector('.news-meta')),
      preview: p ? p.textContent.trim() : '',
      image: img ? img.getAttribute('src') || '' : '',
      full: card.querySelector('div[id^="full-"]'),
    };
  });
}

function newsPicture(item, cls) {
  const img = el('img', cls);
  img.alt = '';
  img.loading = 'lazy';
  img.src = imgURL(item.image);
  img.addEventListener('error', () => img.remove());
  return img;
}

function openNews(item) {
  const frag = document.createDocumentFragment();
  if (item.full) frag.append(sanitize(item.full));
  else frag.append(el('p', null, item.preview));
  if (item.image) frag.append(newsPicture(item, 'modal-img'));
  openModal(item.meta, frag);
}

function newsCard(item, i) {
  const card = el('article', 'news-item enter');
  card.style.animationDelay = Math.min(i * 50, 500) + 'ms';
  if (item.image) {
    const img = newsPicture(item, 'news-img');
    img.alt = 'Снимок к новости: ' + item.meta;
    pressable(img, () => openLightbox(img.src, item.meta));
    card.append(img);
  }
  const text = el('div', 'news-text');
  text.append(el('div', 'news-meta', item.meta), el('p', 'news-preview', item.preview));
  const fullLen = item.full ? item.full.textContent.trim().length : 0;
  if (item.full && fullLen > item.preview.length + 5) {
    const more = el('button', 'btn-link', 'Читать полностью');
    more.addEventListener('click', () => openNews(item));
    text.append(more);
  }
  card.append(text);
  return card;
}

async function loadNews() {
  if (loading.news) return;
  loading.news = true;
  const list = $('newsList');
  list.replaceChildren(muted('Загрузка…'));
  try {
    const items = await fetchNews();
    loaded.news = true;
    newsItems = items;
    if (items.length === 0) list.replaceChildren(muted('Новостей пока нет.'));
    else list.replaceChildren(...items.map(newsCard));
    renderMiniNews();
  } catch (e) {
    list.replaceChildren(muted('Не удалось загрузить новости: ' + e.message));
  } finally {
    loading.news = false;
  }
}

function renderMiniNews() {
  const box = $('miniNews');
  if (!newsItems) return;
  if (newsItems.length === 0) {
    box.replaceChildren(muted('Новостей пока нет.'));
    return;
  }
  box.replaceChildren(...newsItems.slice(0, 3).map((item) => {
    const b = el('button', 'mini-item');
    b.append(el('div', 'mini-meta', item.meta), el('div', 'mini-text', item.preview));
    b.addEventListener('click', () => openNews(item));
    return b;
  }));
}

// ---- rules

function ruleRow(entry) {
  const titleEl = entry.querySelector('.rule-entry-title');
  const textEl = entry.querySelector('.rule-entry-text');
  const interpDiv = entry.querySelector('div[id^="interp-"]');
  const interpEl = interpDiv ? interpDiv.querySelector('.rules-document') || interpDiv : null;
  const title = oneLine(titleEl);

  const row = el('div', 'rule');
  const head = el('button', 'rule-head');
  head.append(el('span', 'rule-title', title), el('span', 'caret'));
  const body = el('div', 'rule-body rich');
  body.hidden = true;
  if (textEl) body.append(sanitize(textEl));
  if (interpEl && interpEl.textContent.trim()) {
    const box = el('div', 'interp');
    const inner = el('div', 'interp-body');
    inner.append(sanitize(interpEl));
    box.append(el('div', 'interp-label', 'Трактовка'), inner);
    body.append(box);
  }
  row.append(head, body);
  head.addEventListener('click', () => setRuleOpen(row, body.hidden));
  const key = [title, textEl ? textEl.textContent : '', interpEl ? interpEl.textContent : ''].join(' ').toLowerCase();
  return { row, body, key };
}

function setRuleOpen(row, open) {
  row.classList.toggle('open', open);
  row.querySelector('.rule-body').hidden = !open;
}

let ruleRows = [];

async function loadRules() {
  if (loading.rules) return;
  loading.rules = true;
  const list = $('rulesList');
  list.replaceChildren(muted('Загрузка…'));
  try {
    const doc = parseHTML(await site('/rules'));
    const entries = Array.from(doc.querySelectorAll('article.rule-entry'));
    loaded.rules = true;
    ruleRows = entries.map(ruleRow);
    if (ruleRows.length === 0) list.replaceChildren(muted('Правила не найдены.'));
    else list.replaceChildren(...ruleRows.map((r) => r.row));
    filterRules();
  } catch (e) {
    list.replaceChildren(muted('Не удалось загрузить правила: ' + e.message));
  } finally {
    loading.rules = false;
  }
}

function filterRules() {
  const typed = $('rulesSearch').value.trim();
  const q = typed.toLowerCase();
  let shown = 0;
  for (const r of ruleRows) {
    const match = !q || r.key.includes(q);
    r.row.hidden = !match;
    if (match) shown++;
    if (q && match) setRuleOpen(r.row, true);
  }
  // a search without hits says so rather than leaving the page blank
  const none = $('rulesNone');
  none.hidden = !(q && ruleRows.length && shown === 0);
  none.textContent = none.hidden ? '' : 'По запросу «' + typed + '» ничего не нашлось. Попробуйте другое слово.';
}
$('rulesSearch').addEventListener('input', filterRules);

// ---- gallery

async function loadGallery() {
  if (loading.gallery) return;
  loading.gallery = true;
  const grid = $('galleryGrid');
  grid.replaceChildren(muted('Загрузка…'));
  try {
    const doc = parseHTML(await site('/gallery'));
    const pics = Array.from(doc.querySelectorAll('article.photo-card'), (card) => {
      const img = card.querySelector('img');
      return { src: img ? img.getAttribute('src') || '' : '', caption: oneLine(card.querySelector('.photo-caption')) };
    }).filter((p) => p.src);
    loaded.gallery = true;
    if (pics.length === 0) {
      grid.replaceChildren(muted('Скриншотов пока нет.'));
      return;
    }
    grid.replaceChildren(...pics.map((p, i) => {
      const tile = el('figure', 'tile enter');
      tile.style.animationDelay = Math.min(i * 30, 600) + 'ms';
      const img = el('img');
      img.alt = '';
      img.loading = 'lazy';
      img.src = imgURL(p.src);
      img.addEventListener('error', () => tile.remove());
      tile.append(img);
      if (p.caption) tile.append(el('figcaption', null, p.caption));
      tile.setAttribute('aria-label', p.caption || 'Снимок');
      pressable(tile, () => openLightbox(img.src, p.caption));
      return tile;
    }));
  } catch (e) {
    grid.replaceChildren(muted('Не удалось загрузить галерею: ' + e.message));
  } finally {
    loading.gallery = false;
  }
}

// ---- background slideshow

async function startBackground() {
  let urls;
  try {
    const d = asJSON(await site('/api/gallery-bg'));
    urls = (d && Array.isArray(d.urls) ? d.urls : []).filter((u) => typeof u === 'string' && u).slice(0, 12);
  } catch {
    return;
  }
  if (urls.length === 0) return;
  const layers = [$('bgA'), $('bgB')];
  let front = 1; // layers[front] is the one shown; neither is at first
  let next = 0;
  const advance = () => {
    const first = next === 0;
    const url = imgURL(urls[next % urls.length]);
    next++;
    const pre = new Image();
    pre.onload = () => {
      // a change asked for just before the page came to rest is dropped: the
      // picture may take its time to load, and nothing moves while at rest
      if (!first && decorationResting()) return;
      const back = layers[1 - front];
      back.style.backgroundImage = 'url("' + url + '")';
      crossFade(back, layers[front]);
      front = 1 - front;
    };
    pre.src = url;
  };
  advance();
  // the first picture is the page's look; changing it is decoration
  setInterval(() => { if (!decorationResting()) advance(); }, 12000);
}

// ---- online indicator

async function refreshOnline() {
  const box = $('online');
  const text = $('onlineText');
  try {
    const d = asJSON(await site('/api/server-status'));
    if (!d || typeof d !== 'object') throw new Error('неверный ответ сайта');
    if (d.online === true) {
      box.className = 'online on';
      text.textContent = (Number(d.players) || 0) + ' / ' + (Number(d.maxPlayers) || 0) + ' онлайн';
    } else {
      box.className = 'online off';
      text.textContent = 'Сервер офлайн';
    }
  } catch {
    box.className = 'online none';
    text.textContent = 'Нет связи с сайтом';
  }
}

// ---- reading window and picture viewer

// Both layers are dialogs: they take the focus, keep Tab inside, and give it back to what opened
// them when they close (Escape, the close button, a click beside).
const dialogReturn = new Map();

// While a dialog is open the page behind it is inert: out of reach of Tab and of a screen reader.
function setBehindInert() {
  const open = !$('modal').hidden || !$('lightbox').hidden;
  for (const part of document.querySelectorAll('.sidebar, .main')) part.inert = open;
  // the reading window lies under the picture viewer
  $('modal').inert = !$('lightbox').hidden;
}

function openDialog(layer, first) {
  if (layer.hidden) dialogReturn.set(layer, document.activeElement);
  layer.hidden = false;
  setBehindInert();
  first.focus();
}

function closeDialog(layer) {
  if (layer.hidden) return;
  layer.hidden = true;
  setBehindInert();
  const back = dialogReturn.get(layer);
  dialogReturn.delete(layer);
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function focusables(layer) {
  return [...layer.querySelectorAll('button, [href], input, summary, [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.disabled && e.getClientRects().length > 0);
}

function trapTab(e) {
  if (e.key !== 'Tab') return;
  const layer = [$('lightbox'), $('modal')].find((l) => !l.hidden);
  if (!layer) return;
  const items = focusables(layer);
  if (!items.length) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const lastItem = items[items.length - 1];
  const inside = layer.contains(document.activeElement);
  if (e.shiftKey && (document.activeElement === first || !inside)) {
    e.preventDefault();
    lastItem.focus();
  } else if (!e.shiftKey && (document.activeElement === lastItem || !inside)) {
    e.preventDefault();
    first.focus();
  }
}

function openModal(header, frag) {
  $('modalTitle').textContent = header || '';
  $('modalBody').replaceChildren(frag);
  openDialog($('modal'), $('modalClose'));
  $('modal').querySelector('.modal-box').scrollTop = 0;
}

function closeModal() { closeDialog($('modal')); }

function openLightbox(url, caption) {
  $('lightboxImg').src = url;
  $('lightboxCap').textContent = caption || '';
  $('lightboxCap').hidden = !caption;
  openDialog($('lightbox'), $('lightboxClose'));
}

function closeLightbox() { closeDialog($('lightbox')); }

$('modalClose').addEventListener('click', closeModal);
$('modal').addEventListener('click', (e) => { if (e.target === e.currentTarget) closeModal(); });
$('lightbox').addEventListener('click', closeLightbox);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    // the picture viewer lies above the reading window
    if (!$('lightbox').hidden) closeLightbox();
    else closeModal();
  }
  trapTab(e);
});

// Pictures that open the viewer on a click open it from the keyboard too.
function pressable(node, action) {
  node.tabIndex = 0;
  node.setAttribute('role', 'button');
  node.addEventListener('click', action);
  node.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      action();
    }
  });
}

// ---------------------------------------------------------------- motion

// The window often stays open beside the game, and a browser drawing in
// software pays for every frame an animation asks for, sixty a second,
// however small the change. So the background drifts and cross-fades in
// steps, a frame each, and stands still with reduced motion.
//
// Decoration rests while a game session runs and, with the few animations
// the style sheet still runs, while nobody looks: the page hidden, or its
// window out of focus for a minute. The style sheet reads the document's
// classes "calm" (session) and "away".
const DRIFT_STEP_MS = 2000;
const FADE_MS = 1600;
const FADE_STEPS = 6;
const AWAY_AFTER_MS = 60000;
const reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
let awayTimer = 0;
let unfocusedLong = false;

function setMotion() {
  const root = document.documentElement;
  root.classList.toggle('away', document.hidden || unfocusedLong);
  root.classList.toggle('calm', !!(last && last.tunnel && last.tunnel.state === 'running'));
}

function decorationResting() {
  const root = document.documentElement;
  return root.classList.contains('away') || root.classList.contains('calm');
}

// 0 at 0, 1 at 1, easing in and out.
function ease(k) { return 0.5 - 0.5 * Math.cos(Math.PI * k); }

// The background zooms to 1.09 and moves 1.8 % left and 1.2 % up over 40 s,
// then back.
function driftStep() {
  if (reducedMotion.matches || decorationResting()) return;
  const leg = (performance.now() % 80000) / 40000;
  const d = ease(leg > 1 ? 2 - leg : leg);
  document.querySelector('.bg-drift').style.transform =
    'scale(' + (1 + 0.09 * d).toFixed(4) + ') translate(' + (-1.8 * d).toFixed(3) + '%, ' + (-1.2 * d).toFixed(3) + '%)';
}

// Brings the layer `into` to the front in place of `from` ("show" marks the
// layer in front, and holds once the steps are done).
function crossFade(into, from) {
  const fromStart = from.classList.contains('show') ? 1 : 0;
  into.classList.add('show');
  from.classList.remove('show');
  if (reducedMotion.matches) return;
  let step = 0;
  const show = () => {
    const k = ease(step / FADE_STEPS);
    into.style.opacity = k.toFixed(3);
    from.style.opacity = (fromStart * (1 - k)).toFixed(3);
  };
  show();
  const timer = setInterval(() => {
    step++;
    if (step < FADE_STEPS) {
      show();
      return;
    }
    clearInterval(timer);
    into.style.opacity = '';
    from.style.opacity = '';
  }, FADE_MS / FADE_STEPS);
}

function lostFocus() {
  clearTimeout(awayTimer);
  awayTimer = setTimeout(() => {
    unfocusedLong = true;
    setMotion();
  }, AWAY_AFTER_MS);
}

window.addEventListener('blur', lostFocus);
window.addEventListener('focus', () => {
  clearTimeout(awayTimer);
  unfocusedLong = false;
  setMotion();
});
document.addEventListener('visibilitychange', setMotion);
if (!document.hasFocus()) lostFocus();
setMotion();
setInterval(driftStep, DRIFT_STEP_MS);

// ---------------------------------------------------------------- start

obtainToken().then(() => {
  loop();
  fetchNews().then((items) => {
    newsItems = items;
    renderMiniNews();
  }, () => {
    if (!newsItems) $('miniNews').replaceChildren(muted('Сайт недоступен.'));
  });
  startBackground();
  refreshOnline();
  setInterval(refreshOnline, 30000);
});

})();
