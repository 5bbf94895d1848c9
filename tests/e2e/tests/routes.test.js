'use strict';

// The route list: in-place updates versus rebuilds, the target lists, and
// choosing a route by clicking it. The state is stubbed in the browser (the
// launcher on a test machine offers one route); the launcher itself answers
// the choices, and refuses the routes its own check does not know.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, stubCommand, recordRequests, fixtureState, clone, eventually, text, texts } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function pageWith(state, before) {
  let current = state;
  const { context, page } = await openPage(env, {
    before: async (p) => {
      await stubState(p, () => current);
      if (before) await before(p);
    },
  });
  await eventually(async () => assert.ok((await texts(page, '#routes .route')).length > 0));
  return { context, page, set: (s) => { current = s; } };
}

// Marks every row element so a later look can tell whether it is still the same element.
const markRows = (page) => page.$$eval('#routes .route', (rows) => rows.forEach((r, i) => { r.dataset.mark = String(i); }));
const rowMarks = (page) => page.$$eval('#routes .route', (rows) => rows.map((r) => r.dataset.mark || null));

test('a new ping updates the rows in place; a new set of routes rebuilds them with the entry animation', async () => {
  const s = fixtureState();
  // records each row as it is put into the list
  const recordRows = (p) => p.addInitScript(() => {
    window.addedRows = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (n.classList && n.classList.contains('route')) window.addedRows.push([n.dataset.id, n.classList.contains('enter'), n.style.animationDelay]);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const { context, page, set } = await pageWith(s, recordRows);
  try {
    // the first list arrives animated, each row 60 ms after the one before
    assert.deepEqual(await page.evaluate(() => window.addedRows), [
      ['direct', true, '0ms'], ['de-1', true, '60ms'], ['warp-162.159.192.1-2408', true, '120ms'], ['fi-1', true, '180ms']]);
    await eventually(async () => assert.deepEqual(
      await page.$$eval('#routes .route', (rows) => rows.filter((r) => r.classList.contains('enter') || r.style.animationDelay).length), 0));

    await markRows(page);
    const pinged = clone(s);
    pinged.check.results[1].pingMs = 131.2;
    pinged.check.results[1].lossPct = 0;
    set(pinged);
    await eventually(async () => assert.equal(await text(page, '.route[data-id="de-1"] .route-ping'), '131мс'));
    assert.deepEqual(await rowMarks(page), ['0', '1', '2', '3']);
    assert.equal(await text(page, '.route[data-id="de-1"] .route-detail'), 'Сервер Vesk');
    assert.equal(await page.$eval('.route[data-id="de-1"] .bars', (b) => b.className), 'bars q-mid');
    assert.equal(await page.$$eval('#routes .route.enter', (r) => r.length), 0);

    // a selection change is also an in-place update
    const reselected = clone(pinged);
    reselected.check.selected = 'de-1';
    set(reselected);
    await eventually(async () => assert.equal(await page.$eval('.route.selected', (r) => r.dataset.id), 'de-1'));
    assert.deepEqual(await rowMarks(page), ['0', '1', '2', '3']);

    const grown = clone(reselected);
    grown.check.results.splice(2, 0, { ...grown.check.results[1], id: 'pl-1', name: 'Варшава', pingMs: 90 });
    set(grown);
    await eventually(async () => assert.equal((await texts(page, '#routes .route')).length, 5));
    assert.deepEqual(await rowMarks(page), [null, null, null, null, null]);
    assert.deepEqual((await page.evaluate(() => window.addedRows)).slice(4).map((r) => r[2]), ['0ms', '60ms', '120ms', '180ms', '240ms']);

    const empty = clone(grown);
    empty.check.results = null;
    set(empty);
    await eventually(async () => assert.equal(await page.$eval('#routes', (b) => b.children.length), 0));
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the expander opens the target list, which stays open across polls', async () => {
  let selects;
  const { context, page } = await pageWith(fixtureState(), (p) => { selects = recordRequests(p, '/api/select'); });
  try {
    await page.click('.route[data-id="direct"] .route-exp');
    assert.match(await page.$eval('.route[data-id="direct"]', (r) => r.className), /\bopen\b/);
    const items = await page.$$eval('.route[data-id="direct"] .route-targets li', (li) => li.map((l) => [l.textContent, l.className, l.title, l.offsetHeight > 0]));
    assert.deepEqual(items, [
      ['Vesk: Игровой сервер', 't t-ok', 'HTTP 200', true],
      ['Cfx: Авторизация Cfx', 't t-ok t-opt', 'HTTP 200', true],
      ['RedM: Обновления RedM', 't t-ok t-opt', 'HTTP 204', true],
      ['RedM: Ресурсы RedM', 't t-bad t-opt', 'таймаут', true],
    ]);
    // closed rows keep their lists out of sight
    assert.equal(await page.$eval('.route[data-id="de-1"] .route-targets', (l) => l.offsetHeight), 0);
    await page.waitForTimeout(1700);
    assert.match(await page.$eval('.route[data-id="direct"]', (r) => r.className), /\bopen\b/);
    await page.click('.route[data-id="direct"] .route-exp');
    assert.doesNotMatch(await page.$eval('.route[data-id="direct"]', (r) => r.className), /\bopen\b/);
    await page.waitForTimeout(300);
    assert.equal(selects.length, 0, 'the expander does not select the route');
  } finally {
    await context.close();
  }
});

test('a click on a passed route selects it; failed routes and routes during a session do not', async () => {
  const s = fixtureState();
  let selects;
  // accepted as if the launcher had checked these routes
  const { context, page, set } = await pageWith(s, async (p) => { selects = await stubCommand(p, '/api/select'); });
  try {
    await page.click('.route[data-id="de-1"] .route-title');
    await eventually(() => assert.equal(selects.length, 1));
    assert.equal(selects[0].method(), 'POST');
    assert.deepEqual(selects[0].postDataJSON(), { id: 'de-1' });
    assert.equal(selects[0].headers()['x-token'], env.target.token);

    await page.click('.route[data-id="fi-1"]');
    for (const state of ['running', 'starting']) {
      set({ ...s, tunnel: { state, route: 'direct', routeName: 'Напрямую', pingMs: 38, game: false, direct: true } });
      await eventually(async () => assert.match(await page.$eval('#routes', (r) => r.className), /\blocked\b/));
      await page.click('.route[data-id="warp-162.159.192.1-2408"]');
    }
    await page.waitForTimeout(400);
    assert.equal(selects.length, 1);
  } finally {
    await context.close();
  }
});

test('a refused selection shows the launcher\'s reason', async () => {
  // the launcher has not checked "de-1" and refuses it
  const { context, page } = await pageWith(fixtureState());
  try {
    await page.click('.route[data-id="de-1"]');
    await eventually(async () => assert.deepEqual(await texts(page, '#toasts .toast'), ['Маршрут' + 'Этот маршрут не прошёл проверку']));
  } finally {
    await context.close();
  }
});

test('a route row shows its figures in the launcher\'s words and why a bad session passes it over', async () => {
  const s = fixtureState();
  Object.assign(s.check.results[1], {
    quality: 'пинг 71 мс · небольшие скачки ±6 мс · потери 5 %',
    passedOver: 'в прошлой сессии: потери 6 %',
  });
  const { context, page } = await pageWith(s);
  try {
    const row = '.route[data-id="de-1"]';
    await eventually(async () => assert.equal(await text(page, row + ' .route-quality'), 'пинг 71 мс · небольшие скачки ±6 мс · потери 5 %'));
    assert.equal(await text(page, row + ' .route-passed-over'), 'в прошлой сессии: потери 6 %');
    // a row the launcher says nothing more of stays as it was
    assert.equal(await page.$$eval('.route[data-id="direct"] .route-quality, .route[data-id="direct"] .route-passed-over', (e) => e.length), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('after a game the session card sets the session beside the check of the route played, direct and the runner-up', async () => {
  const s = fixtureState();
  s.check.lastSession = {
    route: 'de-1', routeName: 'Франкфурт', pingMs: 74.4, jitterMs: 21, lossPct: 6, outages: 1, pings: 100, seconds: 1500,
    endedAt: Math.floor(Date.now() / 1000) - 60,
    check: { id: 'de-1', name: 'Франкфурт', pingMs: 71.2, jitterMs: 4, lossPct: 0 },
    direct: { id: 'direct', name: 'Напрямую', pingMs: 95, jitterMs: 3, lossPct: 0 },
    runnerUp: { id: 'warp-162.159.192.1-2408', name: 'Cloudflare WARP', pingMs: 118.6, jitterMs: 9, lossPct: 0 },
  };
  const { context, page, set } = await pageWith(s);
  try {
    await eventually(async () => assert.equal(await text(page, '#sessionCard .session-card-title'), 'Итоги сессии: Франкфурт'));
    assert.equal(await text(page, '#sessionCard .muted'), '25 мин · обрывов связи: 1');
    assert.deepEqual(await page.$$eval('#sessionCard tr', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent))), [
      ['', 'пинг', 'скачки', 'потери'],
      ['Франкфурт — в игре', '74 мс', '21 мс', '6 %'],
      ['Франкфурт — при проверке', '71 мс', '4 мс', '0 %'],
      ['Напрямую — при проверке', '95 мс', '3 мс', '0 %'],
      ['Cloudflare WARP — при проверке', '119 мс', '9 мс', '0 %'],
    ]);
    // a new session hides it; an old one is not shown
    set({ ...s, tunnel: { state: 'running', route: 'direct', routeName: 'Напрямую', pingMs: 38, game: true, direct: true } });
    await eventually(async () => assert.equal(await page.$eval('#sessionCard', (c) => c.hidden), true));
    const old = clone(s);
    old.check.lastSession.endedAt -= 3600;
    set(old);
    await page.waitForTimeout(400);
    assert.equal(await page.$eval('#sessionCard', (c) => c.hidden), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

// Rows look like something to press, a choice of the player's own is marked, and one click gives
// the choice back to the check.
test('the route picker marks a manual choice and offers the way back to the automatic one', async () => {
  const auto = fixtureState();
  const manual = clone(auto);
  manual.check.selected = 'de-1';
  manual.settings = { ...manual.settings, lastRoute: 'de-1', manualRoute: true };
  let selects;
  const { context, page, set } = await pageWith(manual, async (p) => { selects = await stubCommand(p, '/api/select'); });
  const look = async () => ({
    line: await page.$eval('#routePick', (l) => (l.hidden ? null : l.querySelector('#routePickText').textContent)),
    back: await page.$eval('#btnAuto', (b) => !b.hidden),
    marked: await page.$$eval('#routes .tag-manual', (ts) => ts.map((t) => [t.closest('.route').dataset.id, t.textContent])),
  });
  try {
    await eventually(async () => assert.deepEqual(await look(), {
      line: 'Маршрут выбран вручную — лаунчер не выбирал его сам.', back: true, marked: [['de-1', 'выбран вами']],
    }));
    await page.click('#btnAuto');
    await eventually(() => assert.equal(selects.length, 1));
    assert.deepEqual(selects[0].postDataJSON(), { id: 'direct' });

    set(auto);
    await eventually(async () => assert.deepEqual(await look(), { line: 'Нажмите на маршрут, чтобы выбрать другой.', back: false, marked: [] }));
    // a row that can be chosen says so under the pointer; the chosen one does not
    await page.hover('.route[data-id="de-1"] .route-btn');
    assert.equal(await page.$eval('.route[data-id="de-1"] .route-title', (t) => getComputedStyle(t, '::after').content), '"выбрать"');
    await page.hover('.route[data-id="direct"] .route-btn');
    assert.equal(await page.$eval('.route[data-id="direct"] .route-title', (t) => getComputedStyle(t, '::after').content), 'none');
    assert.equal(await page.$eval('.route[data-id="de-1"] .route-btn', (b) => getComputedStyle(b).cursor), 'pointer');

    // during a session the choice is shown, not offered
    const playing = { ...manual, tunnel: { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:00', pingMs: 60, game: true, direct: false } };
    set(playing);
    await eventually(async () => assert.deepEqual(await look(), { line: 'Маршрут выбран вручную.', back: false, marked: [['de-1', 'выбран вами']] }));
    set({ ...auto, tunnel: playing.tunnel });
    await eventually(async () => assert.deepEqual(await look(), { line: null, back: false, marked: [] }));
    assert.equal(await page.$eval('.route[data-id="de-1"] .route-btn', (b) => b.getAttribute('aria-disabled')), 'true');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
