'use strict';

// The page's frame: head, tabs, narrow windows and reduced motion.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, recordRequests, fixtureState, clone, eventually, text, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function pageWith(opts = {}) {
  let site;
  const r = await openPage(env, {
    ...opts,
    before: async (p) => {
      site = recordRequests(p, '/api/site');
      await stubState(p, () => fixtureState());
    },
  });
  await eventually(async () => assert.equal(await text(r.page, '#ver'), 'v1.5.1'));
  return { ...r, site: () => site.map((q) => new URL(q.url()).searchParams.get('p')) };
}

test('the page and its assets load without a token; the head names the launcher', async () => {
  for (const asset of ['/', '/app.js', '/app.css', '/img/logo.png', '/fonts/crock.ttf', '/fonts/HapnaDemiBold.ttf']) {
    const res = await fetch(env.target.base + asset);
    assert.equal(res.status, 200, asset);
  }
  const { context, page } = await pageWith();
  try {
    assert.equal(await page.title(), 'Vesk Launcher');
    assert.equal(await page.$eval('html', (h) => h.lang), 'ru');
    assert.equal(await page.$eval('meta[name="theme-color"]', (m) => m.content), '#0a0908');
    assert.equal(await page.$eval('link[rel="icon"]', (l) => l.getAttribute('href')), 'img/logo.png');
    // every weight of the text face and the display face are in use
    await page.evaluate(() => document.fonts.ready);
    const faces = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '') + ' ' + f.weight).sort());
    assert.ok(faces.includes('Crock 400 900'), faces.join());
    for (const w of ['400', '500', '600']) assert.ok(faces.includes('Hapna ' + w), faces.join());
  } finally {
    await context.close();
  }
});

test('the tabs switch sections; the "Все новости →" button opens the news', async () => {
  const { context, page, site } = await pageWith();
  try {
    const active = () => page.evaluate(() => [
      [...document.querySelectorAll('.nav-item.active')].map((b) => b.dataset.tab),
      [...document.querySelectorAll('.section.active')].map((s) => s.id),
    ]);
    assert.deepEqual(await active(), [['home'], ['home']]);
    for (const tab of ['news', 'rules', 'gallery', 'settings', 'home']) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      assert.deepEqual(await active(), [[tab], [tab]]);
    }
    await page.click('[data-goto="news"]');
    assert.deepEqual(await active(), [['news'], ['news']]);
    // the sections that were opened each loaded their page once
    assert.deepEqual(site().filter((p) => ['/rules', '/gallery'].includes(p)), ['/rules', '/gallery']);
  } finally {
    await context.close();
  }
});

test('below 1100 px the home panels stack; above they stand side by side', async () => {
  const { context, page } = await pageWith({ viewport: { width: 1440, height: 900 } });
  try {
    for (const [width, stacked] of [[1440, false], [1099, true], [1100, false]]) {
      await page.setViewportSize({ width, height: 900 });
      const [conn, news] = await Promise.all(['.conn', '.news-panel'].map((s) => page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
      assert.equal(news.top >= conn.bottom, stacked, 'width ' + width);
      assert.equal(news.left >= conn.right, !stacked, 'width ' + width);
      assert.ok(conn.left >= 236, 'the side bar keeps its place');
    }
  } finally {
    await context.close();
  }
});

test('with reduced motion the page does not animate', async () => {
  const { context, page } = await pageWith({ reducedMotion: 'no-preference' });
  try {
    for (const [motion, moving] of [['no-preference', true], ['reduce', false]]) {
      await page.emulateMedia({ reducedMotion: motion });
      const durations = await page.evaluate(() => ['#btnPlay', '#routes .route', '.bg-layer', '.grain', '.section.active']
        .map((s) => getComputedStyle(document.querySelector(s)))
        .map((cs) => [cs.animationDuration, cs.transitionDuration]));
      const anyMoving = durations.some(([a, t]) => a.split(',').some((d) => parseFloat(d) > 0) || t.split(',').some((d) => parseFloat(d) > 0));
      assert.equal(anyMoving, moving, motion + ': ' + JSON.stringify(durations));
    }
  } finally {
    await context.close();
  }
});

// The routes are what the player came for: every one of them in view at 1280×800 and the first
// three at 960×640, without scrolling, also under a hint of two lines (or one with "Подробнее") and
// the line of a manual choice; and notices, two at once, cover neither them nor the buttons.
test('the routes stand in view at both window sizes, and notices cover neither them nor the buttons', async () => {
  const notices = [
    { id: 1, type: 'error', title: 'Маршрут остановлен', text: 'Ядро маршрута остановилось.' },
    { id: 2, type: 'success', title: 'Соединение проверено', text: 'Лучший маршрут: Напрямую — 38 мс' },
  ];
  const manual = fixtureState();
  manual.check.selected = 'de-1';
  manual.settings.manualRoute = true;
  const refused = clone(manual);
  refused.tunnel.state = 'error';
  refused.tunnel.error = 'запуск с правами администратора отменён';
  const cases = [
    ['four routes', fixtureState(), '#routes .route'],
    ['a manual choice under the two-line hint of the permission', manual, '#btnAuto'],
    ['a manual choice under a refused start with "Подробнее"', refused, '#playHint details'],
  ];
  let current = cases[0][1];
  let polls = 0;
  const { context, page } = await openPage(env, {
    before: (p) => stubState(p, () => ({ ...current, notices: ++polls > 1 ? notices : null })),
  });
  const rect = (sel) => page.$$eval(sel, (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  try {
    await eventually(async () => assert.equal(await page.$$eval('#toasts .toast', (t) => t.length), 2));
    for (const [name, state, ready] of cases) {
      current = state;
      await page.setViewportSize({ width: 1280, height: 800 });
      await eventually(async () => assert.ok(await visible(page, ready), name));
      for (const [width, height, rows] of [[1280, 800, 4], [960, 640, 3]]) {
        const where = `${name}, ${width}×${height}`;
        await page.setViewportSize({ width, height });
        await page.evaluate(() => document.fonts.ready);
        const routes = (await rect('#routes .route')).slice(0, rows);
        assert.equal(routes.length, rows, where);
        for (const r of routes) assert.ok(r.bottom <= height && r.top >= 0, `${where}: a route row ends at ${r.bottom}`);
        assert.equal(await page.$eval('.main', (m) => m.scrollTop), 0, where);
        const toasts = await rect('#toasts .toast');
        const covered = [...routes, ...await rect('.actions .btn:not([hidden])'), ...await rect('#playHint'), ...await rect('#routePick:not([hidden])')];
        for (const t of toasts) for (const c of covered) assert.ok(!meets(t, c), `${where}: a notice covers ${JSON.stringify(c)}`);
      }
    }
  } finally {
    await context.close();
  }
});
