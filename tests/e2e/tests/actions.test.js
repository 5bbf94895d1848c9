'use strict';

// The player's commands: what each button sends, and what the page shows
// for the reply. The state is stubbed in the browser where the launcher cannot
// be brought into it (a game session, an available update), and so are the
// replies it gives only on Windows (file dialog, disk search, a valid game)
// or cannot be made to fail with.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, stubCommand, recordRequests, fixtureState, eventually, text, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// The page with the fixture state; the fake clock keeps the polling loop from
// running by itself, so every poll seen after a click comes from the command.
async function pageWith(state, stubs = {}, opts = {}) {
  let current = state;
  let polls;
  const calls = {};
  const { context, page } = await openPage(env, {
    clock: opts.clock !== false,
    before: async (p) => {
      polls = await stubState(p, () => current);
      for (const [path, reply] of Object.entries(stubs)) calls[path] = await stubCommand(p, path, reply);
      if (opts.before) opts.before(p);
    },
  });
  await eventually(async () => assert.equal(await text(page, '#ver'), 'v' + state.version));
  return { context, page, calls, polls, set: (s) => { current = s; } };
}

const toastTexts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.querySelector('.toast-title').textContent, t.querySelector('.toast-text')?.textContent ?? null]));

test('replies without the launcher\'s reason show the status; every command polls at once', async () => {
  const { context, page, calls, polls } = await pageWith(fixtureState(), {
    '/api/check': { status: 500, text: 'internal error' },
    '/api/play': { status: 502, json: { message: 'no error member' } },
  });
  try {
    const cases = [
      // a bare status is said in the player's words
      ['#btnCheck', '/api/check', ['toast toast-error', 'Проверка', 'Сервер ответил ошибкой 500. Попробуйте ещё раз позже.']],
      ['#btnPlay', '/api/play', ['toast toast-error', 'Не удалось начать игру', 'Сервер ответил ошибкой 502. Попробуйте ещё раз позже.']],
    ];
    for (const [button, path, want] of cases) {
      const before = polls.requests.length;
      await page.click(button);
      await eventually(async () => assert.deepEqual((await toastTexts(page)).at(-1), want));
      assert.equal(calls[path].length, 1);
      assert.equal(calls[path][0].method(), 'POST');
      assert.equal(calls[path][0].headers()['content-type'], 'application/json');
      // the clock stands still: this poll came from the command
      await eventually(() => assert.equal(polls.requests.length, before + 1));
    }
  } finally {
    await context.close();
  }
});

test('the stop button posts "/api/stop" while a routed session runs', async () => {
  const s = fixtureState();
  s.check.selected = 'de-1';
  s.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:00', pingMs: 60, game: true, direct: false };
  const { context, page, calls } = await pageWith(s, { '/api/stop': { status: 500, json: { error: 'нет ответа' } } });
  try {
    await page.click('#btnStop');
    await eventually(async () => assert.deepEqual(await toastTexts(page), [['toast toast-error', 'Маршрут', 'Нет ответа']]));
    assert.equal(calls['/api/stop'][0].method(), 'POST');
  } finally {
    await context.close();
  }
});

test('a toggle posts the settings record without the game path, with the three toggles replaced', async () => {
  const s = fixtureState();
  s.settings = { redmPath: 'D:\\Games\\RedM\\RedM.exe', lastRoute: 'de-1', autoCheck: true, forceProxy: false, closeOnPlay: false, manualRoute: true };
  const { context, page, calls } = await pageWith(s, { '/api/settings': { status: 400, json: { error: 'unexpected EOF' } } });
  try {
    await page.click('.nav-item[data-tab="settings"]');
    await page.click('text=Всегда через прокси');
    await eventually(() => assert.equal(calls['/api/settings'].length, 1));
    assert.equal(calls['/api/settings'][0].method(), 'POST');
    assert.deepEqual(calls['/api/settings'][0].postDataJSON(),
      { lastRoute: 'de-1', autoCheck: true, forceProxy: true, closeOnPlay: false, manualRoute: true });
    // the reader's English is no sentence for the player: it stays behind "Подробнее"
    await eventually(async () => assert.deepEqual(await toastTexts(page), [['toast toast-error', 'Настройки',
      'Что-то пошло не так. Попробуйте ещё раз; если повторится — сохраните отчёт в настройках и отправьте его администрации.']]));
    assert.equal(await text(page, '#toasts .toast details .more-raw'), 'unexpected EOF');
    // the launcher kept the old value, and the page shows it again
    await eventually(async () => assert.equal(await page.$eval('#optForceProxy', (c) => c.checked), false));
  } finally {
    await context.close();
  }
});

test('the game path field trims the input, refuses an empty one and clears itself on success', async () => {
  const { context, page, calls } = await pageWith(fixtureState(), {
    '/api/set-redm': (req) => (req.postDataJSON().path.endsWith('RedM.exe"')
      ? { status: 200, json: { path: 'C:\\RedM\\RedM.exe' } }
      : { status: 400, json: { error: 'Файл не найден или это не RedM.exe. Пример пути: C:\\Users\\Вы\\AppData\\Local\\RedM\\RedM.exe' } }),
  });
  try {
    await page.click('.nav-item[data-tab="settings"]');
    await page.fill('#redmInput', '   ');
    await page.click('#btnSetRedm');
    await eventually(async () => assert.deepEqual(await toastTexts(page), [['toast toast-warning', 'RedM', 'Вставьте путь к RedM.exe']]));
    assert.equal(calls['/api/set-redm'].length, 0);

    await page.fill('#redmInput', '  C:\\Windows\\notepad.exe ');
    await page.press('#redmInput', 'Enter');
    await eventually(async () => assert.equal((await toastTexts(page)).length, 2));
    assert.deepEqual(calls['/api/set-redm'][0].postDataJSON(), { path: 'C:\\Windows\\notepad.exe' });
    assert.deepEqual((await toastTexts(page))[1], ['toast toast-error', 'RedM', 'Файл не найден или это не RedM.exe. Пример пути: C:\\Users\\Вы\\AppData\\Local\\RedM\\RedM.exe']);
    assert.equal(await page.inputValue('#redmInput'), '  C:\\Windows\\notepad.exe ');

    await page.fill('#redmInput', '"C:\\RedM\\RedM.exe"');
    await page.click('#btnSetRedm');
    await eventually(async () => assert.deepEqual((await toastTexts(page))[2], ['toast toast-success', 'RedM указан', 'C:\\RedM\\RedM.exe']));
    assert.equal(await page.inputValue('#redmInput'), '');
  } finally {
    await context.close();
  }
});

test('the browse and search buttons are busy while the launcher works, then report the path', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const cases = [
    ['#btnFindRedm', '/api/find-redm', 'Ищу…', 'Найти на диске', 'RedM найден'],
    ['#btnBrowse', '/api/browse-redm', 'Открываю…', 'Обзор…', 'RedM указан'],
  ];
  const { context, page } = await pageWith(fixtureState(), {}, { clock: false });
  try {
    const seen = {};
    for (const [, path] of cases) {
      seen[path] = 0;
      await page.route((u) => u.pathname === path, async (route) => {
        seen[path]++;
        await held;
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: 'C:\\RedM\\RedM.exe' }) });
      });
    }
    await page.click('.nav-item[data-tab="settings"]');
    for (const [button, , busy] of cases) {
      await page.click(button);
      assert.deepEqual(await page.$eval(button, (b) => [b.textContent, b.disabled]), [busy, true]);
    }
    // a second press while busy sends nothing
    await page.$eval('#btnFindRedm', (b) => b.click());
    release();
    for (const [button, path, , idle, title] of cases) {
      await eventually(async () => assert.deepEqual(await page.$eval(button, (b) => [b.textContent, b.disabled]), [idle, false]));
      assert.equal(seen[path], 1);
      assert.ok((await toastTexts(page)).some((t) => t[1] === title && t[2] === 'C:\\RedM\\RedM.exe'));
    }
  } finally {
    await context.close();
  }
});

test('a cancelled file dialog shows nothing', async () => {
  const { context, page, calls } = await pageWith(fixtureState(), { '/api/browse-redm': { status: 200, json: { path: '' } } });
  try {
    await page.click('.nav-item[data-tab="settings"]');
    await page.click('#btnBrowse');
    await eventually(() => assert.equal(calls['/api/browse-redm'].length, 1));
    await eventually(async () => assert.equal(await text(page, '#btnBrowse'), 'Обзор…'));
    assert.deepEqual(await toastTexts(page), []);
  } finally {
    await context.close();
  }
});

test('the update button checks, and installs an available update once the player has seen it and agreed', async () => {
  const s = fixtureState();
  const { context, page, calls, set } = await pageWith(s, { '/api/update': { status: 200, json: s.update } }, { clock: false });
  try {
    await page.click('.nav-item[data-tab="settings"]');
    await page.click('#btnUpd');
    set({ ...s, update: { ...s.update, state: 'available', latest: '1.6.0', notes: 'Новый маршрут через Варшаву.\nИсправлен запуск RedM.', size: 12897485 } });
    await eventually(async () => assert.equal(await text(page, '#btnUpd'), 'Обновить'));
    // the button shows what the update brings and its size first, and the player may decline
    await page.click('#btnUpd');
    assert.ok(await visible(page, '#modal'));
    assert.equal(await text(page, '#modalTitle'), 'Обновление лаунчера');
    assert.match(await text(page, '#modalBody p'), /^Версия 1\.6\.0, 12,3 МБ\. /);
    assert.equal(await text(page, '#modalBody .upd-notes'), 'Новый маршрут через Варшаву.\nИсправлен запуск RedM.');
    await page.click('text=Не сейчас');
    assert.equal(await visible(page, '#modal'), false);
    assert.equal(calls['/api/update'].length, 1);
    // on the home page the same notice, with the size
    await page.click('.nav-item[data-tab="home"]');
    assert.equal(await text(page, '#updNoticeText'), 'Доступна новая версия лаунчера 1.6.0 (12,3 МБ).');
    await page.click('#btnUpdHome');
    await page.click('text=Обновить сейчас');
    await eventually(() => assert.equal(calls['/api/update'].length, 2));
    assert.equal(await visible(page, '#modal'), false);
    assert.deepEqual(calls['/api/update'].map((r) => [r.method(), new URL(r.url()).search]),
      [['POST', '?action=check'], ['POST', '?action=apply']]);
    // the overlay counts the download against the size
    set({ ...s, update: { ...s.update, state: 'downloading', latest: '1.6.0', progress: 0.5, size: 12897485 } });
    await eventually(async () => assert.equal(await text(page, '#updSub'), '50% из 12,3 МБ'));
    assert.equal(await visible(page, '#updNotice'), false);
  } finally {
    await context.close();
  }
});

test('links, the game download and the logs folder are handed to the launcher', async () => {
  const s = fixtureState();
  s.redm.download = 'https://redm.example/download';
  let calls;
  const { context, page, polls, set } = await pageWith(s, {}, {
    clock: false,
    before: (p) => { calls = { '/api/open': recordRequests(p, '/api/open'), '/api/folder': recordRequests(p, '/api/folder') }; },
  });
  const opened = () => calls['/api/open'].map((r) => r.postDataJSON());
  try {
    await page.click('.link-btn[data-link="discord"]');
    await page.click('.link-btn[data-link="support"]');
    await page.click('.nav-item[data-tab="settings"]');
    await page.click('#btnRedmDl');
    await eventually(() => assert.equal(calls['/api/open'].length, 3));
    set({ ...s, redm: { ...s.redm, download: '' }, links: { site: 'https://vesk.example/' } });
    // The page polls one answer at a time: once a second poll after the change has begun, the
    // first has shown the new state.
    const before = polls.requests.length;
    await eventually(() => assert.ok(polls.requests.length >= before + 2));
    await page.click('#btnRedmDl');
    await page.click('.link-btn[data-link="discord"]'); // no such link any more: nothing opens
    await page.click('#btnLogs');
    await eventually(() => assert.equal(calls['/api/folder'].length, 1));
    await page.waitForTimeout(300);
    assert.deepEqual(opened(), [
      { url: 'https://discord.example/vesk' },
      { url: 'https://vesk.example/donate' },
      { url: 'https://redm.example/download' },
      { url: 'https://redm.net/' },
    ]);
    assert.equal(calls['/api/folder'][0].method(), 'POST');
    assert.equal(new URL(calls['/api/folder'][0].url()).search, '?which=logs');
  } finally {
    await context.close();
  }
});
