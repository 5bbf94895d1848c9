'use strict';

// The polling loop: 500 ms while something is under way, 1500 ms otherwise,
// and never two state requests at once. The states are stubbed in the browser:
// the launcher on a test machine never starts a tunnel or downloads an update.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, fixtureState, eventually, text } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

test('the state is polled every 500 ms while something is under way, otherwise every 1500 ms', async () => {
  const idle = fixtureState();
  const cases = [
    ['check running', (s) => { s.check.running = true; s.check.done = false; }, 500],
    ['tunnel starting', (s) => { s.tunnel.state = 'starting'; }, 500],
    ['update downloading', (s) => { s.update.state = 'downloading'; }, 500],
    ['update installing', (s) => { s.update.state = 'installing'; }, 500],
    ['nothing under way', () => {}, 1500],
    ['tunnel running', (s) => { s.tunnel.state = 'running'; }, 1500],
    ['tunnel failed', (s) => { s.tunnel.state = 'error'; }, 1500],
    ['update available', (s) => { s.update.state = 'available'; }, 1500],
  ];
  let current = idle;
  let polls;
  const { context, page } = await openPage(env, {
    clock: true,
    before: async (p) => {
      polls = await stubState(p, () => current);
    },
  });
  // a poll has been answered and rendered, and its successor is scheduled
  const settled = async (count) => {
    await eventually(() => assert.equal(polls.requests.length, count));
    await eventually(() => assert.equal(polls.inFlight, 0));
    await page.waitForTimeout(150);
  };
  try {
    await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
    await settled(polls.requests.length);
    for (const [name, change, interval] of cases) {
      const s = fixtureState();
      change(s);
      current = s;
      let n = polls.requests.length;
      await page.clock.runFor(1500); // one poll fetches the new state
      await settled(n + 1);
      n = polls.requests.length;
      await page.clock.runFor(interval - 1);
      await page.waitForTimeout(150);
      assert.equal(polls.requests.length, n, name + ': too early');
      await page.clock.runFor(1);
      await settled(n + 1);
    }
  } finally {
    await context.close();
  }
});

test('commands and the loop never have two state requests out at once', async () => {
  const s = fixtureState();
  s.check.running = true; // the fast interval
  s.check.done = false;
  let polls;
  const { context, page } = await openPage(env, {
    // the launcher answers the commands
    before: async (p) => {
      polls = await stubState(p, () => s, { delayMs: 300 });
    },
  });
  try {
    await page.waitForSelector('.route[data-id="de-1"]');
    const end = Date.now() + 4000;
    while (Date.now() < end) {
      // the launcher refuses the route it has not checked; its toasts may cover the row
      await page.$eval('.route[data-id="de-1"]', (r) => r.click());
      await page.$eval('#btnUpd', (b) => b.click());
      await page.waitForTimeout(90);
    }
    await eventually(() => assert.equal(polls.inFlight, 0));
    assert.equal(polls.maxInFlight, 1);
    assert.ok(polls.requests.length >= 3, 'the page kept polling: ' + polls.requests.length);
  } finally {
    await context.close();
  }
});
