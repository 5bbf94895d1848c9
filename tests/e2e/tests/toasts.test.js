'use strict';

// Notices from the launcher become toasts: once each, never from before the
// page opened, at most four, for 5 s (8 s for errors), and always as text.
// The notice queue is stubbed in the browser, for notices of every type and
// text that the launcher posts only in a game session or an update.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, fixtureState, eventually, text } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// A notice queue like the launcher's: the state reply carries the notices
// newer than "since", or null.
function queue() {
  const notices = [];
  return {
    notices,
    add: (type, title, textValue) => notices.push({ id: notices.length + 1, type, title, text: textValue }),
    reply: (req) => {
      const since = Number(new URL(req.url()).searchParams.get('since'));
      const fresh = notices.filter((n) => n.id > since);
      return { ...fixtureState(), notices: fresh.length ? fresh : null };
    },
  };
}

async function pageWithQueue(q, opts = {}) {
  let polls;
  const { context, page } = await openPage(env, {
    ...opts,
    before: async (p) => {
      polls = await stubState(p, q.reply);
    },
  });
  await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
  return { context, page, polls };
}

const toastTexts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.textContent]));

test('notices from before the page opened show nothing; a later one shows once, as text', async () => {
  const q = queue();
  q.add('info', 'Сессия завершена', 'RedM закрыт, маршрут отключён.');
  q.add('error', 'Маршрут остановлен', 'ядро упало');
  const { context, page, polls } = await pageWithQueue(q);
  try {
    await page.waitForTimeout(1700);
    assert.deepEqual(await toastTexts(page), []);
    const hostile = '<img src=x onerror="window.pwned=1"><b>жирный</b>';
    q.add('error', '<script>window.pwned=2</script>Заголовок', hostile);
    await eventually(async () => assert.deepEqual(await toastTexts(page), [
      ['toast toast-error', '<script>window.pwned=2</script>Заголовок' + hostile]]));
    assert.equal(await page.$$eval('#toasts img', (imgs) => imgs.filter((i) => !i.classList.contains('toast-icon')).length), 0);
    assert.equal(await page.$$eval('#toasts b, #toasts script', (e) => e.length), 0);
    assert.equal(await page.$eval('#toasts .toast-icon', (i) => i.getAttribute('src')), 'img/cross.png');
    await page.waitForTimeout(1700);
    assert.equal((await toastTexts(page)).length, 1);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    // the page asks only for newer notices
    assert.equal(new URL(polls.requests.at(-1).url()).searchParams.get('since'), '3');
  } finally {
    await context.close();
  }
});

test('each type has its icon and colour class; an unknown type gets the star and no class', async () => {
  const q = queue();
  const { context, page } = await pageWithQueue(q);
  try {
    q.add('success', 'Готово', 'текст');
    q.add('warning', 'Осторожно', '');
    q.add('info', 'Сведения', 'текст');
    q.add('odd type', 'Странный', 'текст');
    await eventually(async () => assert.equal((await toastTexts(page)).length, 4));
    assert.deepEqual(await page.$$eval('#toasts .toast', (ts) => ts.map((t) => [
      t.className, t.querySelector('.toast-icon').getAttribute('src'), t.querySelector('.toast-text')?.textContent ?? null])), [
      ['toast toast-success', 'img/tick.png', 'текст'],
      ['toast toast-warning', 'img/warning.png', null],
      ['toast toast-info', 'img/star.png', 'текст'],
      ['toast', 'img/star.png', 'текст'],
    ]);
  } finally {
    await context.close();
  }
});

test('a fifth toast removes the oldest at once', async () => {
  const q = queue();
  const { context, page } = await pageWithQueue(q);
  try {
    for (let i = 1; i <= 5; i++) q.add('info', 'Уведомление ' + i, '');
    await eventually(async () => assert.deepEqual((await toastTexts(page)).map((t) => t[1]),
      ['Уведомление 2', 'Уведомление 3', 'Уведомление 4', 'Уведомление 5']));
  } finally {
    await context.close();
  }
});

test('toasts stay 5 s, errors 8 s, then slide out and are removed 650 ms later', async () => {
  const q = queue();
  const { context, page, polls } = await pageWithQueue(q, { clock: true });
  try {
    q.add('success', 'Запускаем RedM', 'Подключаемся к Vesk RP');
    q.add('error', 'RedM не запущен', 'файл не найден');
    const seen = polls.requests.length;
    await page.clock.runFor(1500); // the next poll brings both
    await eventually(() => assert.ok(polls.requests.length > seen));
    await eventually(async () => assert.equal((await toastTexts(page)).length, 2));
    const classes = () => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.className));
    await page.clock.runFor(4999);
    assert.deepEqual(await classes(), ['toast toast-success', 'toast toast-error']);
    await page.clock.runFor(1);
    assert.deepEqual(await classes(), ['toast toast-success leaving', 'toast toast-error']);
    await page.clock.runFor(650);
    assert.deepEqual(await classes(), ['toast toast-error']);
    await page.clock.runFor(8000 - 5650 - 1);
    assert.deepEqual(await classes(), ['toast toast-error']);
    await page.clock.runFor(1);
    assert.deepEqual(await classes(), ['toast toast-error leaving']);
    await page.clock.runFor(650);
    assert.deepEqual(await classes(), []);
  } finally {
    await context.close();
  }
});
