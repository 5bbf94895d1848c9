'use strict';

// What moves on the page, and when it rests: the background drifts and
// cross-fades in steps set by the page script; that decoration rests while a
// game session runs, and every endless animation (the check's dots) rests
// while the page is hidden or its window has been out of focus for a minute.
// States are stubbed in the browser; the page's clock is paused and moved by
// the tests, the site's background pictures are real.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, fixtureState, nextPoll, eventually } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

function sessionState() {
  const s = fixtureState();
  s.tunnel = { state: 'running', route: 'direct', routeName: 'Напрямую', since: '21:16', pingMs: 41, game: true, direct: true };
  return s;
}

function checkState() {
  const s = fixtureState();
  Object.assign(s.check, { running: true, done: false, progress: 0.4, stage: 'Проверяем маршруты…', best: '', selected: '' });
  return s;
}

// The page with motion on (unless given), on a paused clock, showing its first
// background picture. set(state) answers the next polls with the state.
async function pageWith(state, { reducedMotion = 'no-preference' } = {}) {
  let current = state;
  let polls;
  const { context, page } = await openPage(env, {
    clock: true,
    reducedMotion,
    before: async (p) => { polls = await stubState(p, () => current); },
  });
  await eventually(async () => assert.equal(await page.$$eval('.bg-layer.show', (l) => l.length), 1));
  await page.clock.runFor(2000); // the first picture has faded in
  const set = async (s) => {
    current = s;
    await nextPoll(page, polls);
  };
  return { context, page, set };
}

// What the decoration shows now: the drift, the picture in front, and the
// endless animations with their play state.
const look = (page) => page.evaluate(() => ({
  drift: document.querySelector('.bg-drift').style.transform,
  picture: document.querySelector('.bg-layer.show').style.backgroundImage,
  endless: document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations === Infinity)
    .map((a) => a.playState),
  classes: document.documentElement.className,
}));

// Moves the clock on by ms (a full slideshow period or more) and checks what
// happened: whether the drift moved, whether the picture in front changed (it
// appears once loaded), the play states of the endless animations at the end,
// and the document's motion classes.
async function watch(page, ms, want) {
  const a = await look(page);
  await page.clock.runFor(ms);
  const b = await look(page);
  assert.deepEqual({ drifts: a.drift !== b.drift, endless: [...new Set(b.endless)], classes: b.classes },
    { drifts: want.drifts, endless: want.endless, classes: want.classes });
  if (!want.changes) await page.waitForTimeout(500); // a picture asked for would have come
  await eventually(async () => assert.equal((await look(page)).picture !== a.picture, want.changes, 'the picture changed'));
}

test('the background drifts and cross-fades in steps, rests while a game session runs, and goes on after it', async () => {
  const { context, page, set } = await pageWith(fixtureState());
  try {
    assert.equal(await page.evaluate(() => document.hasFocus()), true);
    // the picture comes in once it has loaded, which may be while the clock is still being moved:
    // every opacity the layer in front takes is kept as it is set
    await page.evaluate(() => {
      window.fadeSteps = [];
      const seen = new MutationObserver((records) => {
        for (const r of records) if (r.target.classList.contains('show')) window.fadeSteps.push(r.target.style.opacity);
      });
      for (const l of document.querySelectorAll('.bg-layer')) seen.observe(l, { attributes: true, attributeFilter: ['style'] });
    });
    await watch(page, 12000, { drifts: true, changes: true, endless: [], classes: '' });
    // the new picture comes in over 1.6 s, a step at a time, and then holds by its class alone
    await page.clock.runFor(2000);
    const opacities = await page.evaluate(() => window.fadeSteps);
    const steps = [...new Set(opacities.filter((o) => o !== ''))].map(Number);
    assert.ok(steps.length >= 5 && steps.every((o, i) => o < 1 && (i === 0 || o > steps[i - 1])), JSON.stringify(opacities));
    assert.equal(opacities.at(-1), '');

    await set(sessionState());
    await watch(page, 25000, { drifts: false, changes: false, endless: [], classes: 'calm' });
    assert.equal(await page.isVisible('#session'), true);

    await set(fixtureState());
    await watch(page, 12000, { drifts: true, changes: true, endless: [], classes: '' });
  } finally {
    await context.close();
  }
});

test('a hidden page, or a window out of focus for a minute, rests everything endless until it is looked at again', async () => {
  const { context, page, set } = await pageWith(fixtureState());
  const hidden = (on) => page.evaluate((h) => {
    for (const [key, value] of [['hidden', h], ['visibilityState', h ? 'hidden' : 'visible']]) {
      Object.defineProperty(document, key, { configurable: true, get: () => value });
    }
    document.dispatchEvent(new Event('visibilitychange'));
  }, on);
  const focus = (type) => page.evaluate((t) => window.dispatchEvent(new Event(t)), type);
  try {
    await set(checkState()); // the check's dots are the endless animation the style sheet runs
    await watch(page, 12000, { drifts: true, changes: true, endless: ['running'], classes: '' });

    await hidden(true);
    await watch(page, 12000, { drifts: false, changes: false, endless: ['paused'], classes: 'away' });
    await hidden(false);
    await watch(page, 12000, { drifts: true, changes: true, endless: ['running'], classes: '' });

    await focus('blur');
    await watch(page, 59000, { drifts: true, changes: true, endless: ['running'], classes: '' });
    await page.clock.runFor(1000);
    await watch(page, 12000, { drifts: false, changes: false, endless: ['paused'], classes: 'away' });
    // a game session does not wake what nobody looks at
    await set(sessionState());
    await watch(page, 12000, { drifts: false, changes: false, endless: [], classes: 'away calm' });
    await set(checkState());
    await focus('focus');
    await watch(page, 12000, { drifts: true, changes: true, endless: ['running'], classes: '' });
  } finally {
    await context.close();
  }
});

test('with reduced motion nothing moves: the background stands and changes at once, the dots stand', async () => {
  const { context, page } = await pageWith(checkState(), { reducedMotion: 'reduce' });
  try {
    await watch(page, 12000, { drifts: false, changes: true, endless: [], classes: '' });
    assert.equal(await page.$eval('.bg-drift', (d) => d.style.transform), '');
    assert.deepEqual(await page.$$eval('.bg-layer', (ls) => ls.map((l) => l.style.opacity)), ['', '']);
    assert.deepEqual(await page.$$eval('.dots i', (ds) => ds.map((d) => getComputedStyle(d).opacity)), ['1', '1', '1']);
  } finally {
    await context.close();
  }
});
