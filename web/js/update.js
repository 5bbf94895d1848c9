// The launcher's own update: its line in the settings, the notice on the home page, the dialog
// before it installs, and the overlay while it downloads and installs.

import { $, el } from './dom.js';
import { last, command } from './state.js';
import { openModal, closeModal } from './dialog.js';

export function renderUpdate(u) {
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
$('btnUpd').addEventListener('click', () => {
  const available = last && last.update && last.update.state === 'available';
  if (available) openUpdateDialog();
  else command('POST', '/api/update?action=check', undefined, 'Обновление');
});
