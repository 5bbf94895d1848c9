'use strict';

// Takes screenshots of the page in its main states for a person to look at:
// node screenshots.js [output folder]  (default: ./screenshots)

const path = require('node:path');
const fs = require('node:fs');
const { setup, openPage, stubState, fixtureState } = require('./lib');

async function main() {
  const out = path.resolve(process.argv[2] || path.join(__dirname, 'screenshots'));
  fs.mkdirSync(out, { recursive: true });
  const env = await setup();
  const shot = async (name, { state, viewport, tab, after } = {}) => {
    const { context, page } = await openPage(env, {
      viewport,
      before: state ? (p) => stubState(p, () => state) : undefined,
    });
    await page.waitForTimeout(1200);
    if (tab) await page.click(`.nav-item[data-tab="${tab}"]`);
    if (after) await after(page);
    await page.waitForTimeout(900);
    await page.screenshot({ path: path.join(out, name + '.png') });
    if (page.errors.length) console.error(name, page.errors);
    await context.close();
  };
  try {
    await shot('home');
    const running = fixtureState();
    running.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:16', pingMs: 64, game: true, direct: false };
    running.check.selected = 'de-1';
    await shot('home-running', { state: running });
    const checking = fixtureState();
    Object.assign(checking.check, { running: true, done: false, stage: 'Проверяем серверы Vesk (2)…', progress: 0.35, best: '', summary: '' });
    checking.check.results = checking.check.results.slice(0, 2);
    await shot('home-checking', { state: checking, after: (p) => p.click('.route[data-id="direct"] .route-exp') });
    const fresh = fixtureState();
    fresh.check = { running: false, stage: '', progress: 0, results: null, best: '', selected: '', done: false, summary: '' };
    fresh.redm = { download: 'https://redm.net/', found: false, path: '' };
    fresh.update = { state: 'idle', current: '1.5.1', latest: '', notes: '', progress: 0 };
    await shot('home-fresh', { state: fresh });
    const failed = fixtureState();
    failed.check.selected = 'de-1';
    failed.tunnel = { state: 'error', route: 'de-1', routeName: 'Франкфурт', pingMs: 71, game: false, direct: false, error: 'Не удалось запустить ядро маршрутизации: отказано в доступе' };
    await shot('home-error', { state: failed });
    await shot('home-narrow', { viewport: { width: 1000, height: 800 } });
    await shot('news', { tab: 'news' });
    await shot('news-modal', { tab: 'news', after: async (p) => { await p.waitForTimeout(600); await p.click('.news-item .btn-link'); } });
    await shot('rules', { tab: 'rules', after: async (p) => { await p.waitForTimeout(600); await p.fill('#rulesSearch', 'лошад'); } });
    await shot('gallery', { tab: 'gallery' });
    await shot('settings', { tab: 'settings' });
    const upd = fixtureState();
    upd.update = { state: 'downloading', current: '1.5.1', latest: '1.6.0', notes: '', progress: 0.42 };
    await shot('update', { state: upd });
    await shot('toasts', {
      after: async (p) => {
        await p.$eval('#btnFindRedm', (b) => b.click());
        await p.click('#btnPlay');
        await p.waitForTimeout(1800);
      },
    });
  } finally {
    await env.close();
  }
  console.log(out);
}

main().catch((e) => { console.error(e); process.exit(1); });
