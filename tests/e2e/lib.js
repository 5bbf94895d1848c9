'use strict';

// Shared pieces of the browser tests: the launcher with its fake servers, the
// browser, and the few request stubs for states the launcher cannot be brought
// into on a test machine (a running tunnel, an update, several routes).
//
// VESK_EXE names the launcher (default: build/vesk-launcher of this tree);
// CHROMIUM another browser executable than /usr/bin/chromium.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startSite, startGameServer, startLauncher } = require('./harness');

const FIX = path.join(__dirname, 'fixtures');
// Where pictures of the page go for a person to look at.
const SHOTS = process.env.VESK_E2E_SHOTS || path.resolve(__dirname, '../../build/e2e-screenshots');
// The community site's base built into the launcher (and the page, which
// tests/constants.test.js holds to it).
const SITE_BASE = JSON.parse(fs.readFileSync(path.join(__dirname, '../../config/builtin.json'), 'utf8')).site.base;

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    // playwright gives every launch a fresh, temporary profile folder
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-extensions', '--disable-default-apps', '--mute-audio'],
  });
}

// One file's worth of setup: a fake site and game server, the launcher, and a
// browser. opts.site goes to startSite, opts.settings and opts.routed to
// startLauncher. env.siteFor(...) and env.launcherFor(...) start further sites
// and launchers that close with the rest.
async function setup(opts = {}) {
  const closers = [];
  const env = {
    async siteFor(siteOpts) {
      const site = await startSite(siteOpts);
      closers.push(() => site.close());
      return site;
    },
    async launcherFor({ site, siteBase, settings, routed, withNode } = {}) {
      const l = await startLauncher({ site: site || env.site, game: env.game, siteBase, settings, routed, withNode });
      closers.push(() => l.close());
      return l;
    },
    async close() {
      for (const c of closers.reverse()) await c().catch((e) => console.error(e));
    },
  };
  try {
    env.site = await env.siteFor(opts.site);
    env.game = await startGameServer();
    closers.push(() => env.game.close());
    env.target = await env.launcherFor({ settings: opts.settings, routed: opts.routed });
    env.browser = await launchBrowser();
    closers.push(() => env.browser.close());
  } catch (e) {
    await env.close();
    throw e;
  }
  return env;
}

const isPath = (p) => (u) => u.pathname === p;

// A fresh browser context and page of the launcher (env.target, or opts.target).
// Stubs are installed before the page loads. opts: viewport, reducedMotion
// ("reduce" unless given: the page's endless animations cost a software-drawing
// browser much of a core), clock (fake timers, paused once the page has loaded), before(page), token
// (false: open the page without it), address (the path and query to open instead).
async function openPage(env, opts = {}) {
  const target = opts.target || env.target;
  const context = await env.browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 800 },
    reducedMotion: opts.reducedMotion || 'reduce',
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  // What the browser refused of the page itself under its Content-Security-Policy. Site mark-up
  // parsed into the sanitiser's inert document has its own refusals (its hostile handlers and
  // styles), reported to that document and not counted here.
  await page.addInitScript(() => {
    window.policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.policyViolations.push(e.effectiveDirective + ' ' + e.blockedURI + ' ' + e.sourceFile + ':' + e.lineNumber);
    });
  });
  if (opts.clock) await page.clock.install({ time: new Date('2024-05-12T12:00:00') });
  if (opts.before) await opts.before(page);
  const address = target.base + (opts.address || (opts.token === false ? '/' : '/?t=' + target.token));
  await page.goto(address, { waitUntil: 'domcontentloaded' });
  // from here on the page's timers run only when the test moves the clock
  if (opts.clock) {
    // On a busy machine more than the second may pass before the clock is
    // reached; it cannot be paused in its past, so that is tried again.
    for (;;) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        break;
      } catch (e) {
        if (!/fast-forward to the past/.test(e.message)) throw e;
      }
    }
    await page.waitForTimeout(300); // let a poll that the jump started finish
  }
  return { context, page };
}

function clone(x) { return JSON.parse(JSON.stringify(x)); }

function fixtureState() {
  return JSON.parse(fs.readFileSync(path.join(FIX, 'state.json'), 'utf8'));
}

// Answers "/api/state" from provider(request) and records every request, with
// the largest number that were outstanding at once.
async function stubState(page, provider, { delayMs = 0 } = {}) {
  const log = { requests: [], inFlight: 0, maxInFlight: 0 };
  await page.route(isPath('/api/state'), async (route) => {
    log.requests.push(route.request());
    log.inFlight++;
    log.maxInFlight = Math.max(log.maxInFlight, log.inFlight);
    try {
      const s = await provider(route.request(), log.requests.length);
      if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
      await route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(s) + '\n' });
    } finally {
      log.inFlight--;
    }
  });
  return log;
}

// Answers a command endpoint in the browser and records its requests: for
// replies the launcher gives only on Windows, in a game session or with an
// update, or that it cannot be made to fail with.
async function stubCommand(page, pathname, reply = { status: 200, json: 'ok' }) {
  const calls = [];
  await page.route(isPath(pathname), async (route) => {
    calls.push(route.request());
    const r = typeof reply === 'function' ? reply(route.request()) : reply;
    if ('json' in r) {
      await route.fulfill({ status: r.status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(r.json) + '\n' });
    } else {
      await route.fulfill({ status: r.status, contentType: 'text/plain; charset=utf-8', body: r.text || '' });
    }
  });
  return calls;
}

// Records the requests the page sends to pathname; the launcher answers them.
function recordRequests(page, pathname) {
  const calls = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === pathname) calls.push(r); });
  return calls;
}

// Retries an assertion until it holds or the time is up (the page polls).
async function eventually(fn, timeoutMs = 10000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, everyMs));
    }
  }
}

// With the page's clock paused (openPage's clock option): moves the clock on
// until the page has asked for the state twice more. The loop schedules a poll
// only after rendering the last reply, so the first of the two has been shown.
async function nextPoll(page, polls) {
  for (let i = 0; i < 2; i++) {
    const n = polls.requests.length;
    await eventually(async () => {
      if (polls.requests.length === n) await page.clock.runFor(500);
      assert.ok(polls.requests.length > n, 'the page did not poll');
    }, 5000, 20);
  }
}

// Waits until the typefaces, the background and every picture in view have
// loaded and every animation that ends has ended.
async function settled(page) {
  await page.evaluate(() => document.fonts.ready);
  await eventually(async () => assert.equal(await page.$$eval('.bg-layer.show', (l) => l.length), 1));
  await eventually(async () => assert.ok(await page.evaluate(() => [...document.images]
    .filter((i) => i.getClientRects().length > 0)
    .every((i) => i.complete))));
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

// Saves a picture of the page, settled, as SHOTS/name.png.
async function screenshot(page, name) {
  await settled(page);
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

const policyViolations = (page) => page.evaluate(() => window.policyViolations);
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const visible = (page, selector) => page.$eval(selector, (e) => !e.hidden && e.getClientRects().length > 0);

module.exports = {
  SITE_BASE, eventually, screenshot, texts, text, visible, policyViolations, setup, openPage, stubState, stubCommand, recordRequests, fixtureState, nextPoll, clone, isPath,
};
