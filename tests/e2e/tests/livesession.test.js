'use strict';

// A routed game session run by the launcher itself, nothing stubbed: the check
// passes the proxy node carried by the stand-in routing core, the play button
// starts core mode (without elevation) and the stand-in game, the session's
// live pings to the fake game server fill the chart, and the stop button ends
// the route and takes the chart away.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, eventually, screenshot, text, texts, visible } = require('../lib');

let env;
// Always through a proxy: the check offers the node rather than the direct route.
before(async () => { env = await setup({ routed: true, settings: { forceProxy: true } }); });
after(async () => { await env.close(); });

const state = async () => (await env.target.api('/api/state')).json();

// The chart's figures for a series of [seconds, ms or null] as the player reads
// them: now, lowest, median, loss.
function figures(pings) {
  const answered = pings.map((p) => p[1]).filter((ms) => ms !== null).sort((a, b) => a - b);
  const ms = (v) => Math.round(v) + ' мс';
  const half = Math.floor(answered.length / 2);
  const median = answered.length % 2 ? answered[half] : (answered[half - 1] + answered[half]) / 2;
  const last = pings[pings.length - 1][1];
  return [
    last === null ? 'потерян' : ms(last),
    answered.length ? ms(answered[0]) : '—',
    answered.length ? ms(median) : '—',
    Math.round(((pings.length - answered.length) / pings.length) * 100) + '%',
  ];
}

test('a routed session charts its live pings, and the chart goes when the route is stopped', async () => {
  await env.target.api('/api/check', { method: 'POST' });
  await eventually(async () => {
    const { check } = await state();
    assert.equal(check.done, true);
    assert.equal(check.selected, 'n1');
  }, 30000);
  const { context, page } = await openPage(env);
  try {
    await eventually(async () => assert.equal(await page.$eval('#btnPlay', (b) => b.disabled), false));
    await page.click('#btnPlay');
    await eventually(async () => assert.equal(await text(page, '#sessionTitle'), 'Маршрут активен'), 40000);
    await eventually(async () => assert.match(await text(page, '#sessionSub'), /^Узел 1 · с \d\d:\d\d · RedM запущен$/), 10000);

    // One ping every 6 s: the second comes some 9 s after the start. The page
    // shows the series it last polled, so the figures are compared once the
    // series holds still across the look at the page.
    const pings = await eventually(async () => {
      const { tunnel } = await state();
      assert.equal(tunnel.state, 'running');
      assert.ok(tunnel.pings.length >= 2, tunnel.pings.length + ' points');
      const shown = await texts(page, '.chart-figures b');
      assert.deepEqual((await state()).tunnel.pings, tunnel.pings, 'a ping came in meanwhile');
      assert.deepEqual(shown, figures(tunnel.pings));
      return tunnel.pings;
    }, 40000, 250);
    // pings of the fake game server, which answers 75 ms late, through the route
    const answered = pings.filter((p) => p[1] !== null);
    assert.ok(answered.length >= 1, JSON.stringify(pings));
    for (const [, ms] of answered) assert.ok(ms >= 75 && ms < 1500, JSON.stringify(pings));
    assert.ok(await visible(page, '#sessionChart'));
    assert.equal(await page.$$eval('#chartSvg line.chart-lost', (l) => l.length), pings.length - answered.length);
    assert.ok(await page.$$eval('#chartSvg polyline', (l) => l.length) >= 1);
    await screenshot(page, 'home-session-live');

    await page.click('#btnStop');
    await eventually(async () => assert.equal(await visible(page, '#session'), false), 20000);
    assert.equal(await page.$eval('#sessionChart', (c) => c.hidden), true);
    assert.equal(await page.$$eval('#chartSvg *', (l) => l.length), 0);
    const { tunnel } = await state();
    assert.equal(tunnel.state, 'idle');
    assert.equal('pings' in tunnel, false, 'the series leaves an idle state');
    assert.deepEqual(page.errors, []);
  } finally {
    env.target.endGame();
    await context.close();
  }
});
