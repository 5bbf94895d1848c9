'use strict';

// The session's one status: green while the live pings answer, red with "нет ответа N с" from
// the first lost one (whether or not the game runs), a route change in one click, and the word
// that the route answers again. In the panel and in the side bar on every tab. The states of a
// running session are stubbed in the browser, and so are the commands of the route change.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, stubCommand, fixtureState, nextPoll, clone, eventually, text, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

function session(pings, extra = {}) {
  const s = fixtureState();
  s.check.selected = 'de-1';
  s.tunnel = {
    state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:16', pingMs: 52, game: true, direct: false, pings, ...extra,
  };
  return s;
}

async function pageWith(state, stubs = {}) {
  let current = state;
  let polls;
  const calls = {};
  const { context, page } = await openPage(env, {
    clock: true,
    before: async (p) => {
      polls = await stubState(p, (req) => (typeof current === 'function' ? current(req) : current));
      for (const [path, reply] of Object.entries(stubs)) calls[path] = await stubCommand(p, path, reply);
    },
  });
  await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
  const set = async (s) => {
    current = s;
    await nextPoll(page, polls);
  };
  return { context, page, calls, polls, set, provide: (f) => { current = f; } };
}

const look = async (page) => ({
  box: await page.$eval('#session', (b) => (b.hidden ? null : b.className)),
  title: await text(page, '#sessionTitle'),
  note: await page.$eval('#sessionNote', (n) => (n.hidden ? null : n.textContent)),
  side: await page.$eval('#sideStatus', (b) => (b.hidden ? null : [b.className, b.textContent])),
  badge: [await text(page, '#pingBadge .ping-val'), await page.$eval('#pingBadge', (b) => b.className)],
  change: await visible(page, '#btnSwitch'),
  // the row of the route in use shows the badge's figure
  row: await text(page, '.route[data-id="de-1"] .route-ping'),
});

test('the status follows the pings: answering, silent from the first loss, recovered', async () => {
  const answering = [[0.1, 40], [6.1, 60], [12.1, 52]];
  const silentNote = 'Сервер не отвечает через этот маршрут. «Сменить маршрут» отключит его, проверит соединение и снова запустит RedM.';
  const cases = [
    ['answering', session(answering), {
      box: 'session s-ok', title: 'Маршрут активен', note: null, side: ['side-status s-ok', 'Маршрут активен · 52 мс'],
      badge: ['52', 'ping-badge q-good'], change: false, row: '52мс',
    }],
    // the badge no longer holds the last good value, and the game need not run for it
    ['first loss', session([...answering, [18.1, null]], { game: false }), {
      box: 'session s-bad', title: 'Нет ответа 6 с', note: silentNote, side: ['side-status s-bad', 'Нет ответа 6 с'],
      badge: ['—', 'ping-badge q-bad lost'], change: true, row: '—',
    }],
    ['still silent', session([...answering, [18.1, null], [24.1, null], [30.1, null]]), {
      box: 'session s-bad', title: 'Нет ответа 18 с', note: silentNote, side: ['side-status s-bad', 'Нет ответа 18 с'],
      badge: ['—', 'ping-badge q-bad lost'], change: true, row: '—',
    }],
    ['silent from the start', session([[0.1, null], [6.1, null]], { pingMs: 0 }), {
      box: 'session s-bad', title: 'Нет ответа 6 с', note: silentNote, side: ['side-status s-bad', 'Нет ответа 6 с'],
      badge: ['—', 'ping-badge q-bad lost'], change: true, row: '—',
    }],
    ['recovered', session([...answering, [18.1, null], [24.1, 49.6]], { pingMs: 49.6 }), {
      box: 'session s-ok', title: 'Связь восстановлена', note: 'Сервер снова отвечает: 50 мс.', side: ['side-status s-ok', 'Связь восстановлена · 50 мс'],
      badge: ['50', 'ping-badge q-good'], change: false, row: '50мс',
    }],
    // half a minute after the loss the status is plain again
    ['settled', session([...answering, [18.1, null], [24.1, 50], [30.1, 50], [36.1, 50], [42.1, 50], [48.1, 50], [54.1, 51]], { pingMs: 51 }), {
      box: 'session s-ok', title: 'Маршрут активен', note: null, side: ['side-status s-ok', 'Маршрут активен · 51 мс'],
      badge: ['51', 'ping-badge q-good'], change: false, row: '51мс',
    }],
    ['starting', { ...session([]), tunnel: { state: 'starting', route: 'de-1', routeName: 'Франкфурт', pingMs: 71, game: false, direct: false } }, {
      box: 'session s-wait', title: 'Включаем маршрут…', note: null, side: ['side-status s-wait', 'Включаем маршрут…'],
      badge: ['71', 'ping-badge q-mid'], change: false, row: '71мс',
    }],
  ];
  const { context, page, set } = await pageWith(cases[0][1]);
  try {
    for (const [name, state, want] of cases) {
      await set(state);
      assert.deepEqual(await look(page), want, name);
    }
    // the side bar's status is there on every tab, and leads home
    await set(cases[1][1]);
    await page.click('.nav-item[data-tab="news"]');
    assert.ok(await visible(page, '#sideStatus'));
    await page.click('#sideStatus');
    assert.equal(await page.$eval('#home', (h) => h.classList.contains('active')), true);
    // and it goes with the session
    await set(fixtureState());
    assert.equal(await visible(page, '#sideStatus'), false);
    assert.equal(await visible(page, '#session'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a session whose route broke is red with the reason in the player\'s words and offers the change', async () => {
  const broken = session([[0.1, 40]]);
  broken.tunnel = { ...broken.tunnel, state: 'error', error: 'ядро маршрута завершилось без отчёта — маршрут не работает' };
  const { context, page } = await pageWith(broken);
  try {
    await eventually(async () => assert.equal(await visible(page, '#session'), true));
    assert.equal(await page.$eval('#session', (b) => b.className), 'session s-bad');
    assert.equal(await text(page, '#sessionTitle'), 'Маршрут остановлен');
    assert.equal(await page.$eval('#sessionNote', (n) => n.firstChild.textContent), 'Ядро маршрута остановилось. Нажмите «Сменить маршрут» или «Играть» ещё раз.');
    assert.equal(await text(page, '#sessionNote .more-raw'), 'ядро маршрута завершилось без отчёта — маршрут не работает');
    assert.ok(await visible(page, '#btnSwitch'));
    // said once, in the box: the hint under the buttons does not repeat it
    assert.doesNotMatch(await text(page, '#playHint'), /Ядро/);
  } finally {
    await context.close();
  }
});

test('"Сменить маршрут" stops the route, checks again and plays the route that check chooses', async () => {
  const silent = session([[0.1, 40], [6.1, null], [12.1, null]]);
  const checking = clone(silent);
  checking.tunnel = { state: 'idle', route: '', routeName: '', pingMs: 0, game: false, direct: false };
  Object.assign(checking.check, { running: true, done: false, chosen: false, stage: 'Проверяем серверы Vesk (2)…', progress: 0.3 });
  const chosen = clone(checking);
  Object.assign(chosen.check, { chosen: true, best: 'warp-162.159.192.1-2408', selected: 'warp-162.159.192.1-2408' });
  const order = [];
  const note = (name) => (req) => { order.push(name); return { status: 200, json: name === '/api/check' ? checking.check : 'ok' }; };
  const { context, page, calls, set } = await pageWith(silent, {
    '/api/stop': note('/api/stop'), '/api/check': note('/api/check'), '/api/play': note('/api/play'),
  });
  try {
    await eventually(async () => assert.ok(await visible(page, '#btnSwitch')));
    await page.click('#btnSwitch');
    await eventually(() => assert.deepEqual(order, ['/api/stop', '/api/check']));
    // states that still show the old check, finished and with its route, decide nothing
    await set(silent);
    await set(silent);
    assert.deepEqual(order, ['/api/stop', '/api/check']);
    await set(checking);
    assert.equal(await text(page, '#playHint'), 'Меняем маршрут: проверяем соединение, затем RedM запустится снова.');
    assert.equal(calls['/api/play'].length, 0);
    await set(chosen);
    await eventually(() => assert.deepEqual(order, ['/api/stop', '/api/check', '/api/play']));
    await set(chosen);
    assert.equal(calls['/api/play'].length, 1, 'one play');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a route change the launcher refuses says why and offers the button again', async () => {
  const silent = session([[0.1, 40], [6.1, null]]);
  const { context, page, calls } = await pageWith(silent, {
    '/api/stop': { status: 200, json: 'ok' },
    '/api/check': { status: 409, json: { error: 'Сначала завершите игровую сессию — проверка идёт без активного маршрута' } },
  });
  try {
    await eventually(async () => assert.ok(await visible(page, '#btnSwitch')));
    await page.click('#btnSwitch');
    await eventually(async () => assert.deepEqual(await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent)),
      ['Сменить маршрут' + 'Сначала завершите игровую сессию — проверка идёт без активного маршрута']));
    assert.equal(calls['/api/stop'].length, 1);
    await eventually(async () => assert.ok(await visible(page, '#btnSwitch')));
  } finally {
    await context.close();
  }
});
