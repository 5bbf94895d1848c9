'use strict';

// The page without a mouse, and read by an accessibility checker: route rows are buttons that
// Tab reaches and Enter chooses; the focus stays where it is across the status refreshes; the
// reading window and the picture viewer take the focus, keep Tab inside and give it back on
// Escape. axe-core (from npm) checks every view against WCAG 2.1 A and AA, contrast included.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { setup, openPage, stubState, stubCommand, fixtureState, clone, eventually, text, visible } = require('../lib');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const row = a && a.closest('.route');
  return { id: a && a.id, cls: a && a.className, row: row ? row.dataset.id : null };
});

async function pageWith(state, stubs = {}, opts = {}) {
  let current = state;
  let polls;
  const calls = {};
  const { context, page } = await openPage(env, {
    ...opts,
    before: async (p) => {
      polls = await stubState(p, () => current);
      for (const [path, reply] of Object.entries(stubs)) calls[path] = await stubCommand(p, path, reply);
    },
  });
  await eventually(async () => assert.equal(await text(page, '#ver'), 'v1.5.1'));
  return { context, page, calls, polls, set: (s) => { current = s; } };
}

// Waits for two more state requests: the first of them has been shown.
async function twoPolls(polls) {
  const n = polls.requests.length;
  await eventually(() => assert.ok(polls.requests.length >= n + 2), 10000);
}

test('Tab reaches the route rows, Enter chooses one, and the focus outlives the refreshes', async () => {
  const s = fixtureState();
  const { context, page, calls, polls, set } = await pageWith(s, { '/api/select': { status: 200, json: 'ok' } });
  try {
    await eventually(async () => assert.equal(await page.$$eval('#routes .route-btn', (b) => b.length), 4));
    // rows are buttons: the selected one pressed, the failed one readable but not choosable
    assert.deepEqual(await page.$$eval('#routes .route-btn', (bs) => bs.map((b) => [b.tagName, b.getAttribute('aria-pressed'), b.getAttribute('aria-disabled')])), [
      ['BUTTON', 'true', null], ['BUTTON', 'false', null], ['BUTTON', 'false', null], ['BUTTON', 'false', 'true']]);
    await page.focus('#btnCheck');
    let at = null;
    for (let i = 0; i < 12 && !(at && at.row === 'de-1' && /route-btn/.test(at.cls)); i++) {
      await page.keyboard.press('Tab');
      at = await focused(page);
    }
    assert.deepEqual(at, { id: '', cls: 'route-btn', row: 'de-1' });
    await page.keyboard.press('Enter');
    await eventually(() => assert.equal(calls['/api/select'].length, 1));
    assert.deepEqual(calls['/api/select'][0].postDataJSON(), { id: 'de-1' });

    // refreshes that change the row in place, or the whole list, leave the focus on it
    const pinged = clone(s);
    pinged.check.results[1].pingMs = 88;
    set(pinged);
    await twoPolls(polls);
    assert.equal(await text(page, '.route[data-id="de-1"] .route-ping'), '88мс');
    assert.deepEqual(await focused(page), { id: '', cls: 'route-btn', row: 'de-1' });
    const grown = clone(pinged);
    grown.check.results.splice(1, 0, { ...grown.check.results[1], id: 'pl-1', name: 'Варшава', pingMs: 60 });
    set(grown);
    await eventually(async () => assert.equal(await page.$$eval('#routes .route', (r) => r.length), 5));
    assert.deepEqual(await focused(page), { id: '', cls: 'route-btn', row: 'de-1' });
    // the expander is a button of its own: Space opens the addresses, the focus stays on it
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(page), { id: '', cls: 'route-exp', row: 'de-1' });
    await page.keyboard.press(' ');
    assert.equal(await page.$eval('.route[data-id="de-1"] .route-exp', (b) => b.getAttribute('aria-expanded')), 'true');
    await twoPolls(polls);
    assert.deepEqual(await focused(page), { id: '', cls: 'route-exp', row: 'de-1' });
    assert.equal(calls['/api/select'].length, 1, 'the expander chooses nothing');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

// The hint and the session's title are live regions: a screen reader reads them out whenever they
// change, so refreshes that bring nothing new leave them alone.
test('refreshes that change nothing leave the live regions alone', async () => {
  const s = fixtureState();
  s.check.selected = 'de-1';
  s.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:16', pingMs: 52, game: true, direct: false, pings: [[0.1, 50]] };
  const { context, page, polls } = await pageWith(s);
  try {
    await eventually(async () => assert.equal(await text(page, '#sessionTitle'), 'Маршрут активен'));
    await page.evaluate(() => {
      window.liveChanges = 0;
      const watch = new MutationObserver((m) => { window.liveChanges += m.length; });
      for (const id of ['playHint', 'sessionTitle']) watch.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    });
    await twoPolls(polls);
    await twoPolls(polls);
    assert.equal(await page.evaluate(() => window.liveChanges), 0);
  } finally {
    await context.close();
  }
});

test('the reading window and the picture viewer take the focus, keep Tab inside and give it back', async () => {
  const { context, page } = await pageWith(fixtureState());
  try {
    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.ok((await page.$$('#newsList .btn-link')).length > 0));
    await page.focus('#newsList .news-item:nth-child(1) .btn-link');
    await page.keyboard.press('Enter');
    assert.ok(await visible(page, '#modal'));
    assert.equal((await focused(page)).id, 'modalClose');
    assert.deepEqual(await page.$$eval('.sidebar, .main', (parts) => parts.map((p) => p.inert)), [true, true], 'the page behind is inert');
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok(await page.evaluate(() => document.getElementById('modal').contains(document.activeElement)), 'Tab stays in the window');
    }
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#modal'), false);
    assert.deepEqual(await page.$$eval('.sidebar, .main', (parts) => parts.map((p) => p.inert)), [false, false]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Читать полностью');

    await page.click('.nav-item[data-tab="gallery"]');
    await eventually(async () => assert.ok((await page.$$('#galleryGrid .tile')).length > 1));
    await page.focus('#galleryGrid .tile:nth-child(2)');
    await page.keyboard.press('Enter');
    assert.ok(await visible(page, '#lightbox'));
    assert.equal((await focused(page)).id, 'lightboxClose');
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).id, 'lightboxClose', 'the viewer has one control');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#lightbox'), false);
    assert.equal(await page.evaluate(() => document.activeElement.matches('#galleryGrid .tile:nth-child(2)')), true);
  } finally {
    await context.close();
  }
});

// Text over a picture has no colour that a checker can read behind it. For the check the
// pictures give way to the brightest colour they can show: the background to its brightest
// dimmed pixel without the vignette, each brush stroke to its lightest tenth, a gallery picture
// under its caption to white.
async function worstBackdrop(page) {
  await page.evaluate(async () => {
    if (window.worstBackdropDone) return;
    window.worstBackdropDone = true;
    const light = async (src) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const px = [];
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200) px.push([d[i], d[i + 1], d[i + 2]]);
      px.sort((a, b) => (a[0] + a[1] + a[2]) - (b[0] + b[1] + b[2]));
      const top = px.slice(Math.floor(px.length * 0.9));
      const mean = [0, 1, 2].map((k) => Math.round(top.reduce((sum, p) => sum + p[k], 0) / top.length));
      return 'rgb(' + mean.join(', ') + ')';
    };
    const stroke = await light('img/toast.png');
    const red = await light('img/toast-red.png');
    const dark = await light('img/toast-dark-red.png');
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(`
      .bg { background: rgb(105, 100, 88) !important; }
      .bg-layer, .grain, .vignette { display: none !important; }
      .btn-main, .ping-badge, .toast { background: ${stroke} !important; }
      .btn-play { background: ${red} !important; }
      .btn-stop, .btn-path, .nav-item.active { background: ${dark} !important; }
      .btn-play::before { display: none !important; }
      /* a caption over a picture: the worst picture is white */
      .tile { background: #fff !important; }
      .tile img { visibility: hidden !important; }
      /* the panels' short bar at the top edge lies behind no text */
      .panel::before, .modal-box::before { display: none !important; }
    `);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  });
}

// Every view, and the states in which the page shows the most: the rules of WCAG 2.1 A and AA
// that axe-core can decide must all hold.
test('the accessibility checker finds nothing on any view', async () => {
  const silent = fixtureState();
  silent.check.selected = 'de-1';
  silent.settings.manualRoute = true;
  silent.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:16', pingMs: 52, game: true, direct: false,
    pings: [[0.1, 40], [6.1, 60], [12.1, null], [18.1, null]] };
  silent.notices = [{ id: 1, type: 'error', title: 'Маршрут остановлен', text: 'FATAL[0000] start service: exit status 1' }];
  const noGame = fixtureState();
  noGame.redm = { download: 'https://redm.net/', found: false, path: '' };
  noGame.check.error = 'no such host: Could not resolve host: github.com';
  noGame.routes = { nodes: 2, warp: true };
  const { context, page, set } = await pageWith(noGame);
  // a dialog is checked by itself: the page behind it is inert and covered
  const check = async (view, within) => {
    await page.evaluate(AXE + '\n;0');
    await worstBackdrop(page);
    const result = await page.evaluate((sel) => window.axe.run(sel ? document.querySelector(sel) : document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    }), within || null);
    const incomplete = result.incomplete.filter((v) => v.id === 'color-contrast')
      .flatMap((v) => v.nodes.map((n) => n.target.join(' ') + ' ' + (n.any[0]?.message || '')))
      .filter((n) => !/only non-text characters/.test(n)); // the close button's cross
    if (process.env.VESK_AXE_VERBOSE) console.log(view, incomplete);
    assert.deepEqual(incomplete, [], view + ': contrast the checker could not decide');
    const found = result.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ') + ' ' + (n.any[0]?.message || n.failureSummary || '')).join(' | '));
    assert.deepEqual(found, [], view);
  };
  try {
    await eventually(async () => assert.ok(await visible(page, '#checkNote')));
    await page.click('#checkNote summary');
    await check('home without a game, after a check without the core');
    set(silent);
    await eventually(async () => assert.ok(await visible(page, '#btnSwitch')));
    await page.evaluate(() => { document.querySelector('.route[data-id="direct"] .route-exp').click(); });
    await check('home in a silent session, a toast, the addresses open');
    for (const tab of ['news', 'rules', 'gallery', 'settings']) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await page.waitForTimeout(600);
      await check(tab);
    }
    await page.click('.nav-item[data-tab="rules"]');
    await page.fill('#rulesSearch', 'нет-такого-слова');
    assert.match(await text(page, '#rulesNone'), /^По запросу «нет-такого-слова» ничего не нашлось/);
    await check('rules without hits');
    await page.click('.nav-item[data-tab="news"]');
    await page.click('#newsList .news-item:nth-child(1) .btn-link');
    await check('reading window', '#modal');
    await page.keyboard.press('Escape');
    await page.click('.nav-item[data-tab="gallery"]');
    await page.click('#galleryGrid .tile:nth-child(1)');
    // a notice's toast may lie over the caption for its few seconds
    await eventually(async () => assert.equal(await page.$$eval('#toasts .toast', (t) => t.length), 0), 15000);
    await check('picture viewer', '#lightbox');
  } finally {
    await context.close();
  }
});
