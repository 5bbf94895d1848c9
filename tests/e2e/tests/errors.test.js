'use strict';

// Failures in the player's words: each kind of raw text the launcher passes on (the routing
// core's log, the system's file errors, the network's English) becomes one Russian sentence with
// a cause and a next step, the original behind "Подробнее". A check that could not download the
// routing core says so in the panel, and what it left untested: with the real launcher, whose
// configuration names a proxy node and a core address that does not answer.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, fixtureState, eventually, text, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const REPORT = 'если повторится — сохраните отчёт в настройках и отправьте его администрации.';
const CASES = [
  ['ядро завершилось (exit status 1): INFO[0000] network: updated default interface\nFATAL[0000] start service: start inbound/tun[tun-in]: Cannot create a file when that file already exists.',
    'Ядро маршрута не запустилось. Закройте другие VPN-программы и нажмите «Играть» ещё раз; ' + REPORT],
  ['fork/exec C:\\Users\\Игрок\\AppData\\Local\\RedM\\RedM.exe: Permission denied',
    'Windows не даёт запустить RedM. Проверьте, не заблокировал ли его антивирус, и укажите путь к RedM.exe заново.'],
  ['no such host: Could not resolve host: github.com',
    'Не удалось найти адрес в сети. Проверьте подключение к интернету и попробуйте ещё раз.'],
  ['/home/игрок/.local/share/RedM/RedM.exe: No such file or directory',
    'RedM.exe не найден по сохранённому пути. Укажите путь к RedM заново.'],
  ['запуск с правами администратора отменён',
    'Windows не получил разрешения. Нажмите «Играть» ещё раз и ответьте «Да» — без разрешения маршрут не включить.'],
  ['ошибка конфигурации маршрута: decode config: unknown field "tun"',
    'Маршрут собран с ошибкой. Выберите другой маршрут; ' + REPORT],
  ['dial tcp 203.0.113.5:443: i/o timeout',
    'Сервер не ответил вовремя. Проверьте интернет и попробуйте ещё раз.'],
  ['read: connection reset by peer',
    'Соединение оборвалось — возможно, его блокирует провайдер. Попробуйте другой маршрут.'],
  ['panic: runtime error', 'Что-то пошло не так. Попробуйте ещё раз; ' + REPORT],
];

test('each kind of raw failure is one sentence with a cause and a step; the original is behind "Подробнее"', async () => {
  const notices = [];
  const { context, page } = await openPage(env, {
    before: (p) => stubState(p, (req) => {
      const since = Number(new URL(req.url()).searchParams.get('since'));
      const fresh = notices.filter((n) => n.id > since);
      return { ...fixtureState(), notices: fresh.length ? fresh : null };
    }),
  });
  try {
    await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
    for (const [raw, said] of CASES) {
      notices.push({ id: notices.length + 1, type: 'error', title: 'Не удалось включить маршрут', text: raw });
      const toast = '#toasts .toast:last-child';
      await eventually(async () => assert.equal(await text(page, toast + ' .toast-text'), said, raw));
      assert.equal(await page.$eval(toast + ' details', (d) => d.open), false, 'the original is closed at first');
      await page.click(toast + ' summary');
      assert.ok(await visible(page, toast + ' .more-raw'));
      assert.equal(await text(page, toast + ' .more-raw'), raw);
    }
    // the launcher's own sentences stay as they are, starting with a capital
    notices.push({ id: notices.length + 1, type: 'error', title: 'Маршрут', text: 'маршрут уже запускается' });
    await eventually(async () => assert.equal(await text(page, '#toasts .toast:last-child .toast-text'), 'Маршрут уже запускается'));
    assert.equal(await page.$$eval('#toasts .toast:last-child details', (d) => d.length), 0);
    // and a toast whose original is open stays while it is read
    const opened = await page.$$eval('#toasts .toast', (ts) => ts.filter((t) => t.querySelector('details[open]')).length);
    assert.ok(opened > 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a check that could not download the routing core says so, and what it did not test', async () => {
  const target = await env.launcherFor({ withNode: true });
  const { context, page } = await openPage(env, { target });
  try {
    await eventually(async () => assert.equal(await text(page, '#btnCheck'), 'Проверить соединение'));
    assert.equal(await visible(page, '#checkNote'), false);
    await page.click('#btnCheck');
    await eventually(async () => assert.equal(await text(page, '#btnCheck'), 'Проверить снова'), 60000);
    const state = await (await target.api('/api/state')).json();
    assert.ok(state.check.error, 'the core download failed');
    assert.deepEqual(state.routes, { nodes: 1, warp: false });
    assert.ok(await visible(page, '#checkNote'));
    assert.equal(await text(page, '#checkNote .note-lead'),
      'Не удалось скачать ядро маршрутов — серверы Vesk (1) не проверены, проверено только прямое подключение.');
    // the cause in the player's words, the launcher's own text behind "Подробнее"
    const cause = await page.$eval('#checkNote .note-cause', (c) => c.firstChild.textContent);
    assert.ok(cause.length > 10 && /[А-Я]/.test(cause[0]), cause);
    const raw = await page.$$eval('#checkNote .more-raw', (r) => r.map((x) => x.textContent));
    if (raw.length) assert.equal(raw[0], state.check.error);
    else assert.equal(cause, state.check.error[0].toUpperCase() + state.check.error.slice(1));
    // the direct route was tested and can be played
    assert.deepEqual(await page.$$eval('#routes .route', (rs) => rs.map((r) => r.dataset.id)), ['direct']);
  } finally {
    await context.close();
  }
});

test('the note names WARP and the nodes that a failed core left untested, and goes with a good check', async () => {
  const failed = fixtureState();
  failed.check.results = failed.check.results.slice(0, 1);
  failed.check.error = 'ядро: загрузка: no such host: Could not resolve host: github.com';
  failed.routes = { nodes: 3, warp: true };
  let current = failed;
  const { context, page } = await openPage(env, { before: (p) => stubState(p, () => current) });
  try {
    await eventually(async () => assert.ok(await visible(page, '#checkNote')));
    assert.equal(await text(page, '#checkNote .note-lead'),
      'Не удалось скачать ядро маршрутов — серверы Vesk (3) и Cloudflare WARP не проверены, проверено только прямое подключение.');
    assert.equal(await page.$eval('#checkNote .note-cause', (c) => c.firstChild.textContent),
      'Не удалось найти адрес в сети. Проверьте подключение к интернету и попробуйте ещё раз.');
    assert.equal(await text(page, '#checkNote .more-raw'), failed.check.error);
    current = { ...fixtureState(), routes: { nodes: 3, warp: true } };
    await eventually(async () => assert.equal(await visible(page, '#checkNote'), false));
  } finally {
    await context.close();
  }
});

test('a failed route\'s reason reads as a sentence; the check\'s own text stays in its tooltip', async () => {
  const s = fixtureState();
  const warp = 'Cloudflare WARP не ответил ни на одной точке входа — возможно, ваша сеть его не пропускает. Выберите другой маршрут.';
  s.check.results.push({ ...s.check.results[3], id: 'node-raw', name: 'Узел', kind: 'node',
    error: 'Ошибка узла: dial tcp 127.0.0.2:4500: i/o timeout' });
  s.check.results.push({ ...s.check.results[3], id: 'warp', name: 'Cloudflare WARP', kind: 'warp', error: warp });
  const { context, page } = await openPage(env, { before: (p) => stubState(p, () => s) });
  try {
    const err = '.route[data-id="node-raw"] .err';
    await eventually(async () => assert.equal(await text(page, err),
      'Сервер не ответил вовремя. Проверьте интернет и попробуйте ещё раз.'));
    assert.equal(await page.$eval(err, (e) => e.title), 'Ошибка узла: dial tcp 127.0.0.2:4500: i/o timeout');
    // a reason that already is one stays as it is, the WARP stage's own among them
    for (const [id, reason] of [['fi-1', 'Игровой сервер недоступен'], ['warp', warp]]) {
      assert.equal(await text(page, `.route[data-id="${id}"] .err`), reason);
      assert.equal(await page.$eval(`.route[data-id="${id}"] .err`, (e) => e.title), '');
    }
  } finally {
    await context.close();
  }
});
