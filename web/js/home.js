// The home section's connection panel: the ping badge, the play and check buttons, and the hint
// under them.

import { $ } from './dom.js';
import { api } from './api.js';
import { poll, command } from './state.js';
import { toast } from './toasts.js';
import { showError, clearError } from './errors.js';
import { quality } from './check.js';
import { isBroken, switching } from './session.js';
import { showTab } from './frame.js';

let prevTunnelState = 'idle';

// The ping badge: the session's last live ping while it runs, lost pings shown as lost.
export function renderBadge(now) {
  const { ping, lost, health } = now;
  const badge = $('pingBadge');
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
}

// The buttons and the hint under them.
export function renderPlay(f, redm) {
  const { check, tunnel, running, chosen, tstate, active, selected } = f;
  // a failed tunnel start keeps its text in the hint; a session that broke says it in its box
  const hint = $('playHint');
  const tunnelError = tstate === 'error' && tunnel.error && !isBroken(tunnel) ? String(tunnel.error) : '';
  if (tunnelError && (prevTunnelState !== 'error' || hint.dataset.raw !== tunnelError)) showError(hint, tunnelError);
  hint.classList.toggle('error', !!tunnelError);
  prevTunnelState = tstate;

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
}

$('btnCheck').addEventListener('click', () => command('POST', '/api/check', undefined, 'Проверка'));
$('btnPlay').addEventListener('click', () => command('POST', '/api/play', undefined, 'Не удалось начать игру'));
$('btnStop').addEventListener('click', () => command('POST', '/api/stop', undefined, 'Маршрут'));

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
