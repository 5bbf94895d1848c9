// Toasts: the page's notices, bottom left of the side bar.

import { $, el } from './dom.js';
import { explain, detailsOf } from './errors.js';

const TOAST_ICONS = { success: 'img/tick.png', error: 'img/cross.png', warning: 'img/warning.png', info: 'img/star.png' };

export function toast(type, title, text) {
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
