// The community's own pages: news, rules, gallery, the background pictures and the number of
// players online, all read from the site through the launcher's site proxy.

import { $, el, muted } from './dom.js';
import { api, imgURL, openExternal } from './api.js';
import { sanitize } from './sanitize.js';
import { openModal, openLightbox, pressable } from './dialog.js';
import { crossFade, decorationResting } from './motion.js';

const loaded = { news: false, rules: false, gallery: false };
const loading = { news: false, rules: false, gallery: false };

// Opening a section loads its content as long as it has not loaded once.
export function openSection(name) {
  if (name === 'news' && !loaded.news) loadNews();
  if (name === 'rules' && !loaded.rules) loadRules();
  if (name === 'gallery' && !loaded.gallery) loadGallery();
}

function site(path) { return api('GET', '/api/site?p=' + path); }

function parseHTML(text) {
  return new DOMParser().parseFromString(typeof text === 'string' ? text : '', 'text/html');
}

function asJSON(data) {
  if (typeof data !== 'string') return data;
  try { return JSON.parse(data); } catch { throw new Error('неверный ответ сайта'); }
}

function oneLine(node) { return node ? node.textContent.replace(/\s+/g, ' ').trim() : ''; }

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

// The home section's news panel, fetched once at page start.
export function loadMiniNews() {
  fetchNews().then((items) => {
    newsItems = items;
    renderMiniNews();
  }, () => {
    if (!newsItems) $('miniNews').replaceChildren(muted('Сайт недоступен.'));
  });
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

export async function startBackground() {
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

export async function refreshOnline() {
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

// ---- links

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
