// The page's frame: the side bar's version and links, and the tabs between the sections.

import { $ } from './dom.js';
import { openExternal } from './api.js';
import { links } from './state.js';
import { openSection } from './community.js';

export function renderFrame(s) {
  const ver = 'v' + (s.version || '');
  $('ver').textContent = ver;
  $('setVer').textContent = ver;
}

export function showTab(name) {
  for (const b of document.querySelectorAll('.nav-item')) b.classList.toggle('active', b.dataset.tab === name);
  for (const sec of document.querySelectorAll('.section')) sec.classList.toggle('active', sec.id === name);
  openSection(name);
}
for (const b of document.querySelectorAll('.nav-item')) b.addEventListener('click', () => showTab(b.dataset.tab));
for (const b of document.querySelectorAll('[data-goto]')) b.addEventListener('click', () => showTab(b.dataset.goto));

for (const b of document.querySelectorAll('[data-link]')) {
  b.addEventListener('click', () => {
    const url = links[b.dataset.link];
    if (typeof url === 'string' && url) openExternal(url);
  });
}
