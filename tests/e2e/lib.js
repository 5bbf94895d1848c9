'use strict';

// Shared pieces of the browser tests: which launcher to test, the browser,
// and request stubs for the state and the community site.
//
// VESK_E2E_URL (e.g. http://127.0.0.1:PORT) and VESK_E2E_TOKEN point the tests
// at a running launcher; without them the fake server of this folder is used.
// CHROMIUM names another browser executable than /usr/bin/chromium.

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const fake = require('./fake-server');

const FIX = path.join(__dirname, 'fixtures');

async function startTarget() {
  if (process.env.VESK_E2E_URL) {
    return {
      base: process.env.VESK_E2E_URL.replace(/\/+$/, ''),
      token: process.env.VESK_E2E_TOKEN || '',
      fake: null,
      close: async () => {},
    };
  }
  const f = await fake.start();
  return { base: f.url, token: f.token, fake: f, close: f.close };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // playwright gives every launch a fresh, temporary profile folder
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// One file's worth of setup: the launcher (or the fake) and a browser.
async function setup() {
  const target = await startTarget();
  const browser = await launchBrowser();
  return {
    target,
    browser,
    async close() {
      await browser.close();
      await target.close();
    },
  };
}

const isPath = (p) => (u) => u.pathname === p;

// A fresh browser context and page. Stubs are installed before the page loads.
// opts: viewport, reducedMotion, clock (fake timers, paused once the page has
// loaded), before(page).
async function openPage(env, opts = {}) {
  const context = await env.browser.newContext({
    viewport: opts.viewport || { width: 1440, height: 900 },
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  if (opts.clock) await page.clock.install({ time: new Date('2024-05-12T12:00:00') });
  if (opts.before) await opts.before(page);
  await page.goto(env.target.base + '/?t=' + env.target.token, { waitUntil: 'domcontentloaded' });
  // from here on the page's timers run only when the test moves the clock
  if (opts.clock) {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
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

// Answers a POST endpoint and records its requests.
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

const SITE_FILES = {
  '/news': 'news.html',
  '/rules': 'rules.html',
  '/gallery': 'gallery.html',
  '/api/gallery-bg': 'gallery-bg.json',
  '/api/server-status': 'server-status.json',
};

// Answers "/api/site" with the fixture pages, or with overrides[path]:
// a string body, {status, json}, or a function of the request.
async function stubSite(page, overrides = {}) {
  const log = [];
  await page.route(isPath('/api/site'), async (route) => {
    const p = new URL(route.request().url()).searchParams.get('p');
    log.push(p);
    let o = overrides[p];
    if (typeof o === 'function') o = o(route.request());
    if (o && typeof o === 'object') {
      return route.fulfill({ status: o.status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(o.json) });
    }
    const json = p.startsWith('/api/');
    let body = o;
    if (body === undefined) {
      const file = SITE_FILES[p];
      if (!file) return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"path not allowed"}' });
      body = fs.readFileSync(path.join(FIX, 'site', file), 'utf8');
    }
    return route.fulfill({ status: 200, contentType: json ? 'application/json' : 'text/html; charset=utf-8', body });
  });
  // pictures come from the fixtures whatever address the page asks for
  await page.route(isPath('/api/img'), async (route) => {
    const u = new URL(route.request().url()).searchParams.get('u') || '';
    const file = path.join(FIX, 'site', 'uploads', path.basename(u));
    if (!u || !fs.existsSync(file)) {
      return route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"HTTP 404"}' });
    }
    return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: fs.readFileSync(file) });
  });
  return log;
}

// Records "/api/open" and answers "ok".
function stubOpen(page) { return stubCommand(page, '/api/open'); }

// Retries an assertion until it holds or the time is up (the page polls).
async function eventually(fn, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const visible = (page, selector) => page.$eval(selector, (e) => !e.hidden && e.getClientRects().length > 0);

module.exports = { eventually, texts, text, visible, setup, openPage, stubState, stubCommand, stubSite, stubOpen, fixtureState, clone, isPath };
