'use strict';

// The session box's ping chart, from stubbed states of a running session
// (answers, a lost ping, its figures, its removal when the session ends), and
// the support report saved by the real launcher from Settings.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openPage, stubState, eventually, text, texts, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const toastTexts = (page) => page.$$eval('#toasts .toast', (ts) => ts.map((t) => [t.className, t.querySelector('.toast-title').textContent, t.querySelector('.toast-text')?.textContent ?? null]));

test('the chart follows the session and goes when it ends', async () => {
  const real = await (await env.target.api('/api/state')).json();
  const running = {
    ...real,
    tunnel: {
      state: 'running', route: 'node:n1', routeName: 'Узел 1', since: '21:16', pingMs: 52, game: true, direct: false,
      pings: [[0.1, 40], [6.1, 60], [12.1, null], [18.1, 52]],
    },
    notices: null,
  };
  let current = running;
  const { context, page } = await openPage(env, {
    viewport: { width: 800, height: 600 },
    before: (p) => stubState(p, () => current),
  });
  try {
    await eventually(async () => assert.ok(await visible(page, '#sessionChart')));
    assert.deepEqual(await texts(page, '.chart-figures b'), ['52 мс', '40 мс', '52 мс', '25%']);
    // two runs of answers on either side of the lost ping, and a band over the whole height for it
    assert.equal(await page.$$eval('#chartSvg polyline', (l) => l.length), 2);
    assert.deepEqual(await page.$$eval('#chartSvg rect.chart-lost', (l) => l.map((r) => [r.getAttribute('y'), r.getAttribute('height')])), [['0', '56']]);
    // a ping scale (the highest answer 60 ms, a step of 25) and a time axis
    assert.deepEqual(await texts(page, '#chartScale span'), ['25 мс', '50 мс', '75 мс']);
    assert.equal(await page.$$eval('#chartSvg line.chart-grid', (l) => l.length), 3);
    assert.deepEqual(await texts(page, '#chartTime span'), ['18 с назад', '9 с назад', 'сейчас']);
    // the route in use shows the session's ping, the same figure as the badge
    assert.equal(await text(page, '#pingBadge .ping-val'), '52');
    const box = await page.$eval('#chartSvg', (s) => s.getBoundingClientRect().width);
    assert.ok(box > 150, 'readable at a small window: ' + box);

    current = { ...running, tunnel: { ...running.tunnel, pingMs: 0, pings: [...running.tunnel.pings, [24.1, null]] } };
    await eventually(async () => assert.equal(await text(page, '#chartNow'), 'потерян'));
    assert.equal(await text(page, '#chartLoss'), '40%');

    // ten minutes shown: the axis counts in minutes
    const long = Array.from({ length: 101 }, (_, i) => [i * 6, 40 + (i % 5)]);
    current = { ...running, tunnel: { ...running.tunnel, pings: long } };
    await eventually(async () => assert.deepEqual(await texts(page, '#chartTime span'), ['10 мин назад', '5 мин назад', 'сейчас']));

    current = { ...real, notices: null };
    await eventually(async () => assert.equal(await visible(page, '#session'), false));
    assert.equal(await page.$eval('#sessionChart', (c) => c.hidden), true);
    assert.equal(await page.$$eval('#chartSvg *, #chartScale *, #chartTime *', (l) => l.length), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the report button saves a report and names it in a notice', async () => {
  const { context, page } = await openPage(env);
  try {
    await page.click('.nav-item[data-tab="settings"]');
    await page.click('#btnReport');
    await eventually(async () => {
      const [[cls, title, file]] = await toastTexts(page);
      assert.equal(cls, 'toast toast-success');
      assert.equal(title, 'Отчёт сохранён');
      assert.match(file, /VESK-report-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip$/);
    });
    const [[, , file]] = await toastTexts(page);
    assert.equal(path.dirname(file), path.join(path.dirname(env.target.dataDir), 'Downloads'));
    assert.ok(fs.statSync(file).size > 0);
    assert.equal(fs.readFileSync(file).includes(env.target.token), false, 'the UI token stays out');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
