'use strict';

// Pictures of the page at 1280×800 for a person to look at, taken from the
// launcher after a check, with the fake site's news, rules and gallery:
// home, news, rules, gallery and settings; then a game session and an update,
// whose states are stubbed, and the states a player needs help in (a silent
// route, a core that did not download, no game, a manual choice) at 1280×800
// and 960×640. With reduced motion, so that every picture shows
// a finished state. Into VESK_E2E_SHOTS, by default
// build/e2e-screenshots of this tree.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, fixtureState, clone, eventually, screenshot, text, texts } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

test('screenshots of the sections', async () => {
  await env.target.api('/api/check', { method: 'POST' });
  await eventually(async () => assert.equal((await (await env.target.api('/api/state')).json()).check.done, true));
  const { context, page } = await openPage(env);
  try {
    await eventually(async () => assert.equal((await texts(page, '#miniNews .mini-item')).length, 3));
    await eventually(async () => assert.equal(await text(page, '#onlineText'), '87 / 128 онлайн'));
    await eventually(async () => assert.equal(await page.$$eval('#routes .route', (r) => r.length), 1));
    await page.click('#routes .route-exp');
    await screenshot(page, 'home');

    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.equal((await texts(page, '#newsList .news-item')).length, 4));
    await screenshot(page, 'news');
    await page.click('#newsList .news-item:nth-child(1) .btn-link');
    await screenshot(page, 'news-reading');
    await page.keyboard.press('Escape');

    await page.click('.nav-item[data-tab="rules"]');
    await eventually(async () => assert.equal((await texts(page, '#rulesList .rule')).length, 3));
    await page.click('#rulesList .rule:nth-child(1) .rule-head');
    await page.fill('#rulesSearch', 'лошад');
    await screenshot(page, 'rules');

    await page.click('.nav-item[data-tab="gallery"]');
    await eventually(async () => assert.equal((await texts(page, '#galleryGrid .tile')).length, 3));
    await eventually(async () => assert.ok(await page.$$eval('#galleryGrid img', (is) => is.every((i) => i.complete && i.naturalWidth > 0))));
    await screenshot(page, 'gallery');

    await page.click('.nav-item[data-tab="settings"]');
    await screenshot(page, 'settings');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

// Nine minutes of live pings, one every 6 s, with a short outage.
function sessionPings() {
  const pings = [];
  for (let i = 0; i < 90; i++) pings.push([i * 6, i >= 60 && i < 63 ? null : 38 + ((i * 7) % 11) + (i > 40 && i < 50 ? 25 : 0)]);
  return pings;
}

test('screenshots of a game session and an update', async () => {
  const real = await (await env.target.api('/api/state')).json();
  const session = {
    ...real,
    redm: { ...real.redm, found: true, path: 'C:\\Users\\Игрок\\AppData\\Local\\RedM\\RedM.exe' },
    tunnel: { state: 'running', route: 'direct', routeName: 'Напрямую', since: '21:16', pingMs: 41, game: true, direct: true, pings: sessionPings() },
    notices: null,
  };
  let current = session;
  const { context, page } = await openPage(env, {
    before: (p) => stubState(p, () => current),
  });
  try {
    await eventually(async () => assert.equal(await text(page, '#sessionTitle'), 'Прямое подключение'));
    await eventually(async () => assert.equal(await page.$$eval('#chartSvg polyline', (l) => l.length), 2));
    await eventually(async () => assert.equal((await texts(page, '#miniNews .mini-item')).length, 3));
    await screenshot(page, 'home-session');
    current = { ...real, update: { ...real.update, state: 'downloading', latest: '1.6.0', progress: 0.42 } };
    await eventually(async () => assert.equal(await text(page, '#updSub'), '42%'));
    await screenshot(page, 'update');
  } finally {
    await context.close();
  }
});

// The states in which the page has to help, at both window sizes (names end in -1280 and -960).
test('screenshots of the states that need the player, at both sizes', async () => {
  const four = fixtureState();
  const silent = clone(four);
  silent.check.selected = 'de-1';
  silent.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:16', pingMs: 52, game: true, direct: false,
    pings: sessionPings().slice(0, 20).concat([[120, null], [126, null], [132, null]]) };
  const coreless = clone(four);
  coreless.check.results = coreless.check.results.slice(0, 1);
  coreless.check.error = 'ядро: загрузка: no such host: Could not resolve host: github.com';
  coreless.routes = { nodes: 3, warp: true };
  coreless.redm = { download: 'https://redm.net/', found: false, path: '' };
  const manual = clone(four);
  manual.check.selected = 'de-1';
  manual.settings.manualRoute = true;
  let current = four;
  const { context, page } = await openPage(env, { before: (p) => stubState(p, () => current) });
  try {
    for (const [name, state, ready] of [
      ['home-routes', four, '#routes .route'],
      ['home-silent', silent, '#btnSwitch'],
      ['home-coreless', coreless, '#checkNote'],
      ['home-manual', manual, '#btnAuto'],
    ]) {
      current = state;
      await eventually(async () => assert.ok(await page.$eval(ready, (e) => !e.hidden && e.getClientRects().length > 0)));
      for (const [width, height] of [[1280, 800], [960, 640]]) {
        await page.setViewportSize({ width, height });
        await screenshot(page, name + '-' + width);
      }
    }
  } finally {
    await context.close();
  }
});
