'use strict';

// The page against the launcher as it runs, with nothing stubbed: a check
// against the fake game server, choosing the route, a refused play, the
// settings, notices, and the token.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openPage, recordRequests, eventually, text, texts, visible } = require('../lib');

let env;
// The player had chosen a route that the next check will not offer.
before(async () => { env = await setup({ settings: { lastRoute: 'de-1', manualRoute: true } }); });
after(async () => { await env.close(); });

const state = async () => (await env.target.api('/api/state')).json();

// A finished check in the launcher, for tests that need one.
async function checked() {
  if (!(await state()).check.done) await env.target.api('/api/check', { method: 'POST' });
  await eventually(async () => assert.equal((await state()).check.done, true));
}

const toastTexts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.querySelector('.toast-title').textContent, t.querySelector('.toast-text')?.textContent ?? null]));

test('a check fills the route list with the best route, its ping and colour; a click on it chooses it', async () => {
  let selects;
  const { context, page } = await openPage(env, { before: (p) => { selects = recordRequests(p, '/api/select'); } });
  try {
    await eventually(async () => assert.equal(await text(page, '#btnCheck'), 'Проверить соединение'));
    assert.equal(await visible(page, '#pingBadge'), false);
    assert.equal(await page.$eval('#routes', (r) => r.children.length), 0);
    await page.click('#btnCheck');
    await eventually(async () => assert.equal(await text(page, '#btnCheck'), 'Проверить снова'));

    const row = '#routes .route[data-id="direct"]';
    assert.equal(await page.$$eval('#routes .route', (rs) => rs.length), 1);
    assert.match(await page.$eval(row, (r) => r.className), /^route ok selected\b/);
    assert.deepEqual(await texts(page, row + ' .tag'), ['лучший', 'без прокси']);
    assert.equal(await page.$eval(row + ' .tag-best', (t) => getComputedStyle(t).color), 'rgb(255, 204, 0)');
    // the fake game server answers after 75 ms: a middling ping, 3 bars below 100 ms and 2 above;
    // a busy machine can stretch it past 150 ms, which the page shows as a poor one
    const ping = Number((await text(page, row + ' .route-ping')).replace('мс', ''));
    assert.ok(ping >= 75, 'ping ' + ping);
    const quality = ping < 150 ? 'q-mid' : 'q-bad';
    assert.equal(await page.$eval(row + ' .bars', (b) => b.className), 'bars ' + quality);
    assert.equal(await page.$$eval(row + ' .bars i.on', (b) => b.length), ping < 100 ? 3 : ping < 150 ? 2 : 1);
    assert.ok(await visible(page, '#pingBadge'));
    assert.equal(await text(page, '#pingBadge .ping-val'), String(ping));
    assert.match(await page.$eval('#pingBadge', (b) => b.className), new RegExp('\\b' + quality + '\\b'));
    assert.equal(await text(page, '#routeSub'), 'Маршрут: Напрямую.');
    assert.deepEqual(await toastTexts(page), [['toast toast-success', 'Соединение проверено', 'Лучший маршрут: Напрямую — ' + ping + ' мс']]);
    // this machine has no game: a play could not work
    assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), true);
    assert.ok(await visible(page, '#btnSetPath'));

    await page.click(row + ' .route-exp');
    assert.deepEqual(await page.$$eval(row + ' .route-targets li', (li) => li.map((l) => [l.textContent, l.className, l.title])), [
      ['Vesk: Игровой сервер', 't t-ok', 'HTTP 200'],
      ['RedM: Авторизация Cfx', 't t-ok t-opt', 'HTTP 204'],
      ['RedM: Ресурсы RedM', 't t-bad t-opt', 'соединение отклонено'],
    ]);

    // choosing the best route ends the player's own choice
    await page.click(row + ' .route-title');
    await eventually(() => assert.equal(selects.length, 1));
    assert.deepEqual(selects[0].postDataJSON(), { id: 'direct' });
    assert.equal((await selects[0].response()).status(), 200);
    await eventually(() => assert.deepEqual([env.target.settings().lastRoute, env.target.settings().manualRoute], ['direct', false]));
    assert.match(await page.$eval(row, (r) => r.className), /\bselected\b/);
    assert.equal((await toastTexts(page)).length, 1);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

// This machine has no game. Play stays disabled, the hint says why, and the button beside it
// asks for the path: where no file dialog opens, as here, the launcher's reason is shown and the
// settings' path field takes the focus. The launcher refuses a play all the same.
test('without a game Play is disabled, and "Указать путь к RedM" leads to the path', async () => {
  await checked();
  const { context, page } = await openPage(env);
  try {
    await eventually(async () => assert.equal(await text(page, '#btnCheck'), 'Проверить снова'));
    assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), true);
    assert.equal(await text(page, '#playHint'), 'RedM не найден — нажмите «Указать путь к RedM» или установите игру.');
    const [reply] = await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === '/api/browse-redm'), page.click('#btnSetPath')]);
    const reason = (await reply.json()).error;
    assert.ok(reply.status() >= 400 && reason, 'status ' + reply.status());
    await eventually(async () => assert.deepEqual(await toastTexts(page), [['toast toast-warning', 'RedM', reason]]));
    assert.equal(await page.$eval('#settings', (s) => s.classList.contains('active')), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'redmInput');
    const refused = await env.target.api('/api/play', { method: 'POST' });
    assert.equal(refused.status, 400);
    assert.equal((await refused.json()).error, 'RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках');
  } finally {
    await context.close();
  }
});

test('the toggles post the settings, and the launcher keeps them', async () => {
  const before = await (await env.target.api('/api/settings')).json();
  let posts;
  const { context, page } = await openPage(env, { before: (p) => { posts = recordRequests(p, '/api/settings'); } });
  try {
    await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
    await page.click('.nav-item[data-tab="settings"]');
    assert.equal(await page.$eval('#optForceProxy', (c) => c.checked), false);
    await page.click('text=Всегда через прокси');
    await eventually(() => assert.equal(env.target.settings().forceProxy, true));
    await page.click('text=Закрывать окно после запуска игры');
    await page.click('text=Проверять соединение при запуске');
    await eventually(() => assert.deepEqual(env.target.settings(),
      { ...before, autoCheck: true, forceProxy: true, closeOnPlay: true }));
    assert.equal(posts[0].method(), 'POST');
    const { redmPath, ...others } = before;
    assert.deepEqual(posts[0].postDataJSON(), { ...others, forceProxy: true });
    // later polls show what the launcher saved
    await page.waitForTimeout(1700);
    assert.deepEqual(await page.$$eval('#optAutoCheck, #optForceProxy, #optCloseOnPlay', (cs) => cs.map((c) => c.checked)), [true, true, true]);
    await page.click('text=Всегда через прокси');
    await eventually(() => assert.equal(env.target.settings().forceProxy, false));
  } finally {
    await context.close();
  }
});

test('notices from before the page opened show nothing; a later one shows once', async () => {
  // the launcher posts "Маршрут отключён" for every stop, even without a session
  const stop = () => env.target.api('/api/stop', { method: 'POST' });
  await stop();
  await stop();
  const queued = (await state()).notices;
  assert.equal(queued.length, 2);
  let polls;
  const { context, page } = await openPage(env, { before: (p) => { polls = recordRequests(p, '/api/state'); } });
  try {
    await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
    // the first poll asks for every notice, with the token
    assert.equal(new URL(polls[0].url()).search, '?since=0');
    assert.equal(polls[0].headers()['x-token'], env.target.token);
    await page.waitForTimeout(1700);
    assert.deepEqual(await toastTexts(page), []);
    await stop();
    await eventually(async () => assert.deepEqual(await toastTexts(page),
      [['toast toast-info', 'Маршрут отключён', 'Трафик RedM снова идёт напрямую.']]));
    await page.waitForTimeout(1700);
    assert.equal((await toastTexts(page)).length, 1);
    const lastId = queued.at(-1).id + 1;
    assert.equal(new URL(polls.at(-1).url()).searchParams.get('since'), String(lastId));
  } finally {
    await context.close();
  }
});

test('a page opened without its token shows no state and no error', async () => {
  let polls;
  const { context, page } = await openPage(env, { token: false, before: (p) => { polls = recordRequests(p, '/api/state'); } });
  try {
    await eventually(() => assert.ok(polls.length > 0));
    const reply = await polls[0].response();
    assert.equal(reply.status(), 403);
    assert.deepEqual(await reply.json(), { error: 'forbidden' });
    await page.waitForTimeout(1700);
    assert.equal(await text(page, '#ver'), '');
    assert.equal(await text(page, '#toasts'), '');
    assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a launcher built without a release key says so in its settings', async () => {
  assert.equal((await state()).unsigned, true, 'the test build carries no release key');
  const { context, page } = await openPage(env);
  try {
    await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
    await page.click('.nav-item[data-tab="settings"]');
    assert.equal(await visible(page, '#unsignedNote'), true);
    assert.equal(await text(page, '#unsignedNote'),
      'Сборка без ключа выпусков: конфигурация и обновления не проверяются подписью.');
  } finally {
    await context.close();
  }
});

// Last in this file: the stand-in browser stays open until the launcher ends.
test('the window opens with a single-use code that gives the page its token, which a reload keeps', async () => {
  const args = path.join(env.target.bin, 'args');
  fs.writeFileSync(path.join(env.target.bin, 'chromium'),
    '#!/bin/sh\necho "$1" > "' + args + '"\nexec /bin/sleep 600\n', { mode: 0o755 });
  await env.target.api('/api/show', { method: 'POST' });
  // The browser is given a page of the player's own, which forwards it with the code.
  const opener = await eventually(() => {
    const m = /^--app=(file:\/\/\S+\/open\.html)$/.exec(fs.readFileSync(args, 'utf8').trim());
    assert.ok(m);
    return m[1];
  });
  const commandLine = fs.readFileSync(args, 'utf8');
  assert.ok(!commandLine.includes(env.target.token), 'the token is on no command line');
  assert.ok(!commandLine.includes('?c='), 'nor is the code');
  const forward = /http:\/\/127\.0\.0\.1:\d+\/\?c=([0-9a-f]{32})/.exec(
    fs.readFileSync(decodeURIComponent(new URL(opener).pathname), 'utf8'));
  assert.ok(forward);
  const code = forward[1];

  let polls;
  const { context, page } = await openPage(env, { address: '/?c=' + code, before: (p) => { polls = recordRequests(p, '/api/state'); } });
  try {
    await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
    assert.equal(polls[0].headers()['x-token'], env.target.token);
    assert.equal(new URL(page.url()).search, '', 'the code leaves the address bar');
    await page.reload({ waitUntil: 'domcontentloaded' });
    const before = polls.length;
    await eventually(async () => {
      assert.ok(polls.length > before);
      assert.equal((await polls.at(-1).response()).status(), 200);
    });
    assert.equal(polls.at(-1).headers()['x-token'], env.target.token);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }

  // the code seen later, by another page, is worthless
  let late;
  const other = await openPage(env, { address: '/?c=' + code, before: (p) => { late = recordRequests(p, '/api/state'); } });
  try {
    await eventually(() => assert.ok(late.length > 0));
    assert.equal((await late[0].response()).status(), 403);
  } finally {
    await other.context.close();
  }
});
