// The settings section: the three toggles, the game path, the support report and the logs.

import { $ } from './dom.js';
import { api, openExternal } from './api.js';
import { last, poll, pollSeq, command } from './state.js';
import { toast } from './toasts.js';
import { REDM_DOWNLOAD } from './constants.js';

// The state request that was last under way when a settings change was answered: a reply to it,
// or to one before it, must not flip the toggles back to the old values.
let settingsAnsweredAt = 0;
let settingsPending = 0;

export function renderSettings(s, seq) {
  const st = s.settings || {};
  const redm = s.redm || {};
  if (settingsPending === 0 && seq > settingsAnsweredAt) {
    $('optAutoCheck').checked = !!st.autoCheck;
    $('optForceProxy').checked = !!st.forceProxy;
    $('optCloseOnPlay').checked = !!st.closeOnPlay;
  }
  $('redmPath').textContent = redm.found && redm.path ? redm.path : 'RedM не найден';
  // a build without a release key says so
  $('unsignedNote').hidden = s.unsigned !== true;
}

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
    settingsAnsweredAt = pollSeq;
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
