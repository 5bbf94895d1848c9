'use strict';

// The page shows the launcher's state reply: check, routes, session, buttons,
// hint, settings and update. The replies are stubbed in the browser: the
// launcher on a test machine offers one route and has no game session and no
// update to install.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, fixtureState, nextPoll, clone, eventually, text, texts, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// The page on a paused clock: set(state) answers the next poll with the state
// and moves the clock on until the page has asked for it.
async function pageWith(state) {
  let current = state;
  let polls;
  const { context, page } = await openPage(env, {
    clock: true,
    before: async (p) => { polls = await stubState(p, () => current); },
  });
  await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
  const set = async (s) => {
    current = s;
    await nextPoll(page, polls);
  };
  return { context, page, set };
}

test('a finished check shows its routes, the ping badge, the sub-line and the buttons', async () => {
  const { context, page } = await pageWith(fixtureState());
  try {
    assert.equal(await text(page, '#setVer'), 'v1.5.1');
    assert.deepEqual(await page.$$eval('#routes .route', (rows) => rows.map((r) => [r.dataset.id, r.className.replace(' enter', '')])), [
      ['direct', 'route ok selected'],
      ['de-1', 'route ok'],
      ['warp-162.159.192.1-2408', 'route ok'],
      ['fi-1', 'route bad'],
    ]);
    assert.deepEqual(await texts(page, '#routes .route-name'), [
      'Напрямуюлучшийбез прокси', 'ФранкфуртVesk', 'Cloudflare WARPбесплатный', 'ХельсинкиVesk']);
    assert.deepEqual(await texts(page, '#routes .route-detail'), [
      'Без прокси',
      'Сервер Vesk · потери 3%',
      '162.159.192.1:2408 · TCP · ⚠ UDP не проходит, пинг по TCP',
      'Игровой сервер недоступен',
    ]);
    // each row with targets has its expander beside the row's button
    assert.deepEqual(await texts(page, '#routes .route > .route-exp'), ['адреса', 'адреса', 'адреса', 'адреса']);
    assert.equal(await text(page, '.route[data-id="warp-162.159.192.1-2408"] .warn'), '⚠ UDP не проходит, пинг по TCP');
    assert.deepEqual(await texts(page, '#routes .route-ping'), ['38мс', '71мс', '119мс', '—']);
    assert.deepEqual(await page.$$eval('#routes .route-icon', (imgs) => imgs.map((i) => i.getAttribute('src'))),
      ['img/tick.png', 'img/star.png', 'img/star.png', 'img/cross.png']);
    assert.equal(await page.$eval('.tag-best', (t) => t.closest('.route').dataset.id), 'direct');

    assert.ok(await visible(page, '#pingBadge'));
    assert.equal(await text(page, '#pingBadge .ping-val'), '38');
    assert.match(await page.$eval('#pingBadge', (b) => b.className), /\bq-good\b/);
    assert.equal(await text(page, '#routeSub'), 'Маршрут: Напрямую.');
    assert.equal(await text(page, '#btnCheck'), 'Проверить снова');
    assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), false);
    assert.equal(await text(page, '#btnPlay'), 'Играть');
    assert.equal(await visible(page, '#btnStop'), false);
    assert.equal(await visible(page, '#session'), false);
    assert.equal(await visible(page, '#progress'), false);
    assert.equal(await text(page, '#playHint'), '');
    assert.equal(await page.$eval('#optAutoCheck', (c) => c.checked), true);
    assert.equal(await page.$eval('#optForceProxy', (c) => c.checked), false);
    assert.equal(await text(page, '#redmPath'), 'C:\\Users\\Игрок\\AppData\\Local\\RedM\\RedM.exe');
    assert.equal(await text(page, '#updText'), 'Установлена последняя версия');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('signal bars and colours follow the quality rule', async () => {
  const s = fixtureState();
  const pings = [59.4, 60, 99.9, 100, 149.4, 150];
  s.check.results = pings.map((ms, i) => ({ ...s.check.results[0], id: 'r' + i, pingMs: ms, targets: null }));
  s.check.results.push({ ...s.check.results[0], id: 'dead', ok: false, pingMs: 10, targets: null, error: '' });
  const { context, page } = await pageWith(s);
  try {
    await eventually(async () => assert.equal((await texts(page, '#routes .route')).length, 7));
    const rows = await page.$$eval('#routes .route', (rs) => rs.map((r) => [
      r.querySelector('.bars').className, r.querySelectorAll('.bars i.on').length]));
    assert.deepEqual(rows, [
      ['bars q-good', 4], ['bars q-mid', 3], ['bars q-mid', 3], ['bars q-mid', 2], ['bars q-mid', 2], ['bars q-bad', 1],
      ['bars q-bad', 0],
    ]);
    assert.equal(await text(page, '.route[data-id="dead"] .route-detail'), 'недоступен');
  } finally {
    await context.close();
  }
});

test('the hint names the first thing the player has to do', async () => {
  const base = fixtureState();
  base.check.selected = 'de-1';
  const cases = [
    ['game missing', (s) => { s.redm.found = false; s.redm.path = ''; }, 'RedM не найден — нажмите «Указать путь к RedM» или установите игру.'],
    ['check running', (s) => { s.check.running = true; s.check.done = false; }, '«Играть» станет доступна, как только найдётся маршрут.'],
    ['no check yet', (s) => { s.check = { running: false, stage: '', progress: 0, results: null, best: '', selected: '', done: false, summary: '' }; }, 'Сначала проверьте соединение.'],
    ['nothing passed', (s) => { s.check.selected = ''; s.check.best = ''; }, 'Рабочий маршрут не найден. Проверьте интернет и попробуйте снова.'],
    ['proxy route idle', () => {}, 'При запуске Windows попросит разрешение — оно нужно, чтобы направить трафик RedM через выбранный маршрут.'],
    ['session running', (s) => { s.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', pingMs: 60, game: true, direct: false }; }, 'Маршрут отключится сам, когда вы закроете RedM.'],
    ['direct route idle', (s) => { s.check.selected = 'direct'; }, ''],
  ];
  const { context, page, set } = await pageWith(base);
  try {
    for (const [name, change, want] of cases) {
      const s = JSON.parse(JSON.stringify(base));
      change(s);
      await set(s);
      assert.equal(await text(page, '#playHint'), want, name);
    }
  } finally {
    await context.close();
  }
});

test('a running check shows its progress and stage and locks the buttons', async () => {
  const s = fixtureState();
  Object.assign(s.check, { running: true, done: false, stage: 'Проверяем серверы Vesk (2)…', progress: 0.347, best: '', summary: '' });
  const { context, page } = await pageWith(s);
  try {
    await eventually(async () => assert.ok(await visible(page, '#progress')));
    assert.equal(await text(page, '#progressText'), 'Проверяем серверы Vesk (2)');
    assert.equal(await page.$eval('#progressBar', (b) => b.style.width), '35%');
    assert.equal(await text(page, '#routeSub'), 'Ищем маршрут с лучшей связью, при котором доступны все адреса Rockstar и RedM.');
    assert.equal(await text(page, '#btnCheck'), 'Проверяем…');
    assert.equal(await page.$eval('#btnCheck', (b) => b.disabled), true);
    assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), true);
  } finally {
    await context.close();
  }
});

test('a running check that has chosen its route lets the player play while the other routes are checked', async () => {
  // the launcher's early choice: Франкфурт's verdict is in, one of its optional targets still under way
  const chosen = fixtureState();
  Object.assign(chosen.check, {
    running: true, chosen: true, done: false, progress: 0.62, best: 'de-1', selected: 'de-1',
    stage: 'Проверяем серверы Vesk (3) и Cloudflare WARP (8 точек входа)…', summary: 'Лучший маршрут: Франкфурт — 71 мс',
  });
  chosen.check.results = chosen.check.results.filter((r) => r.id === 'de-1');
  chosen.check.results[0].targets.push({ name: 'Авторизация Cfx', group: 'Cfx', ok: false, required: false, ms: 0, status: 0, running: true });
  // before the choice the selection of the last check is still there, and is not to be played
  const searching = clone(chosen);
  Object.assign(searching.check, { chosen: false, best: '', summary: '' });
  // played before the run has ended: the session's hint takes over
  const playing = clone(chosen);
  playing.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '09:05', pingMs: 70, game: true, direct: false };
  const route = 'Маршрут: Франкфурт — RedM пойдёт через прокси, остальные программы напрямую.';
  const cases = [
    [chosen, { play: true, hint: 'Маршрут выбран — можно играть, остальные маршруты ещё проверяются.', sub: route }],
    [playing, { play: true, hint: 'Маршрут отключится сам, когда вы закроете RedM.', sub: route }],
    [searching, { play: false, hint: '«Играть» станет доступна, как только найдётся маршрут.', sub: 'Ищем маршрут с лучшей связью, при котором доступны все адреса Rockstar и RedM.' }],
  ];
  const { context, page, set } = await pageWith(chosen);
  const row = '.route[data-id="de-1"]';
  try {
    for (const [state, want] of cases) {
      await set(state);
      assert.deepEqual({
        play: await page.$eval('#btnPlay', (b) => !b.disabled),
        hint: await text(page, '#playHint'),
        sub: await text(page, '#routeSub'),
      }, want, want.hint);
      assert.ok(await visible(page, '#progress'));
      assert.equal(await text(page, '#progressText'), 'Проверяем серверы Vesk (3) и Cloudflare WARP (8 точек входа)');
      assert.deepEqual([await text(page, '#btnCheck'), await page.$eval('#btnCheck', (b) => b.disabled)], ['Проверяем…', true]);
      assert.match(await page.$eval(row, (r) => r.className), /^route ok selected\b/);
    }

    // the target under way is being checked, not failed; so says the route's detail line
    await set(chosen);
    assert.equal(await text(page, row + ' .route-detail'), 'Сервер Vesk · потери 3% · проверяем адреса…');
    assert.deepEqual(await page.$$eval(row + ' .route-targets li', (li) => li.map((l) => [l.textContent, l.className, l.title])), [
      ['Vesk: Игровой сервер', 't t-ok', 'HTTP 200'],
      ['Cfx: Авторизация Cfx', 't t-run t-opt', 'проверяется'],
    ]);
    // marked in the page's neutral text colour, neither the green tick nor the red cross
    assert.deepEqual(await page.$eval(row + ' .t-run', (l) => [getComputedStyle(l, '::before').content, getComputedStyle(l, '::before').color]),
      ['"…"', 'rgba(224, 215, 198, 0.72)']);

    // the end of the run: its one toast, and the target's answer
    const ended = clone(chosen);
    Object.assign(ended.check, { running: false, done: true, progress: 1, stage: 'Готово' });
    Object.assign(ended.check.results[0].targets[1], { ok: true, running: undefined, ms: 120, status: 204 });
    await set(ended);
    assert.deepEqual(await texts(page, '#toasts .toast'), ['Соединение проверено' + 'Лучший маршрут: Франкфурт — 71 мс']);
    assert.equal(await visible(page, '#progress'), false);
    assert.equal(await text(page, row + ' .route-detail'), 'Сервер Vesk · потери 3%');
    assert.equal(await page.$eval(row + ' .route-targets li:last-child', (l) => l.className), 't t-ok t-opt');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the session box and buttons follow the tunnel', async () => {
  const base = fixtureState();
  const cases = [
    {
      tunnel: { state: 'starting', route: 'de-1', routeName: 'Франкфурт', pingMs: 71, game: false, direct: false },
      title: 'Включаем маршрут…', sub: 'Франкфурт · ожидаем запуск RedM', play: ['Подключаем…', true], check: false, stop: false,
    },
    {
      tunnel: { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '09:05', pingMs: 64.6, game: true, direct: false },
      title: 'Маршрут активен', sub: 'Франкфурт · с 09:05 · RedM запущен', play: ['Запустить снова', false], check: false, stop: true, ping: '65',
    },
    {
      tunnel: { state: 'running', route: 'direct', routeName: 'Напрямую', since: '09:05', pingMs: 0, game: false, direct: true },
      title: 'Прямое подключение', sub: 'Напрямую · с 09:05 · ожидаем запуск RedM', play: ['Запустить снова', false], check: false, stop: false, ping: '38',
    },
    {
      tunnel: { state: 'idle', route: '', routeName: '', pingMs: 0, game: false, direct: false },
      title: null, play: ['Играть', false], check: true, stop: false, ping: '38',
    },
  ];
  const { context, page, set } = await pageWith(base);
  try {
    for (const c of cases) {
      await set({ ...base, tunnel: c.tunnel });
      const want = {
        play: c.play,
        check: c.check,
        stop: c.stop,
        session: c.title ? [c.title, c.sub] : null,
        ping: c.ping || null,
      };
      await eventually(async () => assert.deepEqual({
        play: [await text(page, '#btnPlay'), await page.$eval('#btnPlay', (b) => b.disabled)],
        check: await visible(page, '#btnCheck'),
        stop: await visible(page, '#btnStop'),
        session: await visible(page, '#session') ? [await text(page, '#sessionTitle'), await text(page, '#sessionSub')] : null,
        ping: c.ping ? await text(page, '#pingBadge .ping-val') : null,
      }, want));
    }
  } finally {
    await context.close();
  }
});

test('a failed tunnel start keeps its error in the hint, in the player\'s words, until the tunnel state changes', async () => {
  const s = fixtureState();
  s.check.selected = 'de-1';
  const { context, page, set } = await pageWith(s);
  const said = 'Ядро маршрута не ответило вовремя. Нажмите «Играть» ещё раз; если повторится — сохраните отчёт в настройках и отправьте его администрации.';
  const hint = async () => [await page.$eval('#playHint', (h) => h.firstChild.textContent), await text(page, '#playHint .more-raw')];
  try {
    assert.match(await text(page, '#playHint'), /^При запуске Windows/);
    const failed = { ...s, tunnel: { state: 'error', route: 'de-1', routeName: 'Франкфурт', pingMs: 71, game: false, direct: false, error: 'ядро не запустилось за 30 с' } };
    await set(failed);
    assert.deepEqual(await hint(), [said, 'ядро не запустилось за 30 с']);
    // the original text opens on demand, and stays open across later polls of the same state
    await page.click('#playHint summary');
    await set(failed);
    await set(failed);
    assert.deepEqual(await hint(), [said, 'ядро не запустилось за 30 с']);
    assert.equal(await page.$eval('#playHint details', (d) => d.open), true);
    assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), false);
    await set(s);
    assert.match(await text(page, '#playHint'), /^При запуске Windows/);
    assert.equal(await page.$$eval('#playHint details', (d) => d.length), 0);
  } finally {
    await context.close();
  }
});

test('the update line, its button and the overlay follow the update state', async () => {
  const base = fixtureState();
  const cases = [
    [{ state: 'idle' }, '—', 'Проверить обновления'],
    [{ state: 'checking' }, 'Проверяем обновления…', 'Проверить обновления'],
    [{ state: 'available', latest: '1.6.0' }, 'Доступна версия 1.6.0', 'Обновить'],
    [{ state: 'error', error: 'HTTP 404' }, 'HTTP 404', 'Проверить обновления'],
    [{ state: 'error' }, 'Ошибка обновления', 'Проверить обновления'],
    [{ state: 'strange' }, '', 'Проверить обновления'],
    [{ state: 'downloading', latest: '1.6.0', progress: 0.426 }, 'Загрузка 1.6.0…', 'Проверить обновления', ['Обновление до 1.6.0', '43%', '43%']],
    [{ state: 'installing', latest: '1.6.0', progress: 1 }, 'Установка…', 'Проверить обновления', ['Обновление до 1.6.0', '100%', 'Перезапуск лаунчера…']],
  ];
  const { context, page, set } = await pageWith(base);
  try {
    for (const [update, line, button, overlay] of cases) {
      await set({ ...base, update: { current: '1.5.1', latest: '', notes: '', progress: 0, ...update } });
      assert.equal(await text(page, '#updText'), line, update.state);
      assert.equal(await text(page, '#btnUpd'), button);
      assert.equal(await page.$eval('#updOverlay', (o) => !o.hidden), !!overlay);
      if (overlay) {
        assert.deepEqual([await text(page, '#updTitle'), await page.$eval('#updBar', (b) => b.style.width), await text(page, '#updSub')], overlay);
      }
    }
  } finally {
    await context.close();
  }
});

test('a check that ends shows one toast with its outcome', async () => {
  const done = fixtureState();
  const running = fixtureState();
  Object.assign(running.check, { running: true, done: false, results: null, best: '', summary: '' });
  const failed = fixtureState();
  Object.assign(failed.check, { best: '', selected: '', error: '', summary: 'Ни один маршрут не дал доступ ко всем адресам Rockstar и RedM.' });
  const broken = fixtureState();
  Object.assign(broken.check, { best: '', selected: '', done: false, error: 'check: panic', summary: '' });
  const { context, page, set } = await pageWith(running);
  const toasts = () => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.textContent]));
  try {
    assert.ok(await visible(page, '#progress'));
    await set(done);
    assert.deepEqual(await toasts(), [['toast toast-success', 'Соединение проверено' + 'Лучший маршрут: Напрямую — 38 мс']]);
    await set(done);
    assert.equal((await toasts()).length, 1);
    // a failure the player cannot read is said in their words, the original behind "Подробнее"
    const unknown = 'Что-то пошло не так. Попробуйте ещё раз; если повторится — сохраните отчёт в настройках и отправьте его администрации.';
    for (const [state, want] of [[failed, 'Ни один маршрут не дал доступ ко всем адресам Rockstar и RedM.'], [broken, unknown + 'Подробнее' + 'check: panic']]) {
      await set(running);
      assert.ok(await visible(page, '#progress'));
      await set(state);
      assert.deepEqual((await toasts()).at(-1), ['toast toast-error', 'Маршрут не найден' + want]);
    }
    assert.equal(await text(page, '#routeSub'), unknown + 'Подробнее' + 'check: panic');
  } finally {
    await context.close();
  }
});
