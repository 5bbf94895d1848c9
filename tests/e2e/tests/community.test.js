'use strict';

// The community's pages through the launcher's site proxy: news, rules with
// search, gallery, background, online indicator, and the sanitiser that every
// piece of site mark-up passes.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, stubState, stubSite, stubOpen, fixtureState, eventually, text, texts, visible } = require('../lib');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function pageWith(siteOverrides = {}, opts = {}) {
  let site;
  let opened;
  const { context, page } = await openPage(env, {
    ...opts,
    before: async (p) => {
      site = await stubSite(p, siteOverrides);
      opened = await stubOpen(p);
      await stubState(p, () => fixtureState());
      if (opts.extra) await opts.extra(p);
    },
  });
  return { context, page, site, opened };
}

const siteDown = { status: 502, json: { error: 'Сайт недоступен: таймаут' } };

// Every attribute left on elements rebuilt from site mark-up inside root
// (the page's own frame around an interpretation aside).
const attributesIn = (page, root) => page.$eval(root, (r) => [...r.querySelectorAll('*')]
  .filter((e) => !/^interp/.test(e.className))
  .flatMap((e) => [...e.attributes].map((a) => e.tagName.toLowerCase() + '@' + a.name)).sort());

test('rules: the sanitiser drops scripts, handlers, frames and forms, keeps text and checked links', async () => {
  const { context, page, site, opened } = await pageWith();
  try {
    await page.click('.nav-item[data-tab="rules"]');
    await eventually(async () => assert.deepEqual(await texts(page, '#rulesList .rule-title'),
      ['1.1 Уважение к игрокам', '2.4 Конные перегоны', '3.2 Дуэли']));
    assert.ok(site.includes('/rules'));
    const rule = '#rulesList .rule:nth-child(2)';
    assert.equal(await visible(page, rule + ' .rule-body'), false);
    await page.click(rule + ' .rule-head');
    assert.ok(await visible(page, rule + ' .rule-body'));

    const body = await page.$eval(rule + ' .rule-body', (b) => b.innerHTML);
    for (const bad of ['<script', '<button', '<section', '<iframe', 'onload', 'onmouseover', 'onclick', 'style=', 'pwned', 'Кнопка', '<!--']) {
      assert.ok(!body.includes(bad), bad + ' in ' + body);
    }
    assert.match(await text(page, rule + ' .rule-body'), /Скрытый слой с текстом\./);
    assert.match(await text(page, rule + ' .rule-body'), /Секция: курсив остаётся\./);
    assert.equal(await page.$eval(rule + ' .rule-body em', (e) => e.textContent), 'курсив');
    // only the picture with a site path survives, and it comes through the image proxy
    assert.deepEqual(await page.$$eval(rule + ' .rule-body img', (imgs) => imgs.map((i) => [i.getAttribute('src'), i.loading])),
      [['/api/img?t=' + env.target.token + '&u=' + encodeURIComponent('https://vesk.example/uploads/town.svg'), 'lazy']]);
    assert.deepEqual(await page.$$eval(rule + ' .rule-body a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [
      ['почта', null],
      ['ссылка', 'HTTPS://vesk.example/rules#horses'],
    ]);
    assert.deepEqual(await attributesIn(page, rule + ' .rule-body'), ['a@href', 'img@alt', 'img@loading', 'img@src']);
    assert.equal(await text(page, rule + ' .interp-label'), 'Трактовка');
    assert.equal(await text(page, rule + ' .interp-body'), 'Перегон — это не угон.');
    // the interpretation of rule 1 is its rules-document; rule 3 has none
    assert.equal(await page.$eval('#rulesList .rule:nth-child(1) .interp-body', (b) => b.innerHTML),
      '<p>Шутки персонажей в роли допустимы, <strong>если</strong> не переходят на личности.</p>');
    assert.equal(await page.$$eval('#rulesList .rule:nth-child(3) .interp', (i) => i.length), 0);

    // a site link opens the site in the player's browser, nothing else opens
    await page.click('#rulesList .rule:nth-child(1) .rule-head');
    await page.click('#rulesList .rule:nth-child(1) a');
    await page.click(rule + ' a:has-text("почта")');
    await eventually(() => assert.equal(opened.length, 1));
    assert.deepEqual(opened[0].postDataJSON(), { url: 'https://vesk.example/faq' });
    await page.waitForTimeout(300);
    assert.equal(opened.length, 1);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('rules search shows and opens the matching rules, which stay open when it is cleared', async () => {
  const { context, page } = await pageWith();
  try {
    await page.click('.nav-item[data-tab="rules"]');
    await eventually(async () => assert.equal((await texts(page, '#rulesList .rule')).length, 3));
    const shown = () => page.$$eval('#rulesList .rule', (rs) => rs.map((r) => [r.hidden, r.classList.contains('open')]));
    await page.fill('#rulesSearch', '  ДУЭЛ ');
    assert.deepEqual(await shown(), [[true, false], [true, false], [false, true]]);
    await page.fill('#rulesSearch', 'угон'); // found in the interpretation only
    assert.deepEqual(await shown(), [[true, false], [false, true], [true, true]]);
    await page.fill('#rulesSearch', '');
    assert.deepEqual(await shown(), [[false, false], [false, true], [false, true]]);
    await page.fill('#rulesSearch', 'нет такого правила');
    assert.deepEqual((await shown()).map((r) => r[0]), [true, true, true]);
  } finally {
    await context.close();
  }
});

test('news: cards, the read-more button, broken pictures, and the reading window', async () => {
  const { context, page, site } = await pageWith();
  try {
    await eventually(async () => assert.equal((await texts(page, '#miniNews .mini-item')).length, 3));
    assert.deepEqual(await texts(page, '#miniNews .mini-meta'), ['12 мая 1899 · Обновление', '3 мая 1899 · Событие', '28 апреля 1899 · Сервер']);
    assert.equal((await texts(page, '#miniNews .mini-text'))[0], 'Сезон «Золотая лихорадка» открыт: новые прииски у Аннесбурга и ярмарка в Валентайне.');

    await page.click('.btn-link[data-goto="news"]');
    assert.equal(await page.$eval('.nav-item.active', (b) => b.dataset.tab), 'news');
    await eventually(async () => assert.equal((await texts(page, '#newsList .news-item')).length, 4));
    // full texts that add at most 5 characters get no button
    assert.deepEqual(await page.$$eval('#newsList .news-item', (cs) => cs.map((c) => !!c.querySelector('.btn-link'))), [true, true, false, false]);
    assert.deepEqual(await page.$$eval('#newsList .news-item', (cs) => cs.map((c) => c.style.animationDelay)), ['0ms', '50ms', '100ms', '150ms']);
    // the missing picture is gone, the others come through the image proxy
    await eventually(async () => assert.deepEqual(await page.$$eval('#newsList .news-img', (imgs) => imgs.map((i) => new URL(i.src).searchParams.get('u'))),
      ['https://vesk.example/uploads/town.svg', 'https://cdn.vesk.example/uploads/river.svg']));

    await page.click('#newsList .news-item:nth-child(1) .btn-link');
    assert.ok(await visible(page, '#modal'));
    assert.equal(await text(page, '#modalTitle'), '12 мая 1899 · Обновление');
    const body = await page.$eval('#modalBody', (b) => b.innerHTML);
    for (const bad of ['<script', '<iframe', '<form', '<input', '<button', '<style', 'onerror', 'onclick', 'секрет', 'hidden']) {
      assert.ok(!body.includes(bad), bad + ' in ' + body);
    }
    assert.match(await text(page, '#modalBody'), /Текст из секции остаётся\./);
    assert.deepEqual(await page.$$eval('#modalBody a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [
      ['FAQ', 'https://vesk.example/faq'], ['Discord', 'https://discord.example/vesk'], ['сюда', null], ['наверх', null]]);
    // the item's picture follows the text
    assert.equal(await page.$eval('#modalBody > :last-child', (e) => e.className), 'modal-img');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#modal'), false);

    await page.click('#newsList .news-item:nth-child(2) .btn-link');
    await page.mouse.click(5, 5); // the backdrop
    assert.equal(await visible(page, '#modal'), false);
    await page.click('#newsList .news-item:nth-child(2) .btn-link');
    await page.click('#modalClose');
    assert.equal(await visible(page, '#modal'), false);

    await page.click('#newsList .news-img');
    assert.ok(await visible(page, '#lightbox'));
    assert.equal(await text(page, '#lightboxCap'), '12 мая 1899 · Обновление');
    await page.click('#lightbox');
    assert.equal(await visible(page, '#lightbox'), false);

    // a news item without a full text opens its preview from the home panel
    await page.click('.nav-item[data-tab="home"]');
    await page.click('#miniNews .mini-item:nth-child(3)');
    assert.equal(await page.$eval('#modalBody', (b) => b.innerHTML), '<p>Плановые работы на сервере в ночь на воскресенье. </p>');
    await page.keyboard.press('Escape');
    // loaded once: opening the tab again fetches nothing
    await page.click('.nav-item[data-tab="news"]');
    assert.equal(site.filter((p) => p === '/news').length, 2);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('an unreachable site leaves the launcher usable and is tried again on the next opening', async () => {
  let newsCalls = 0;
  const { context, page, site } = await pageWith({
    '/news': () => (++newsCalls <= 2 ? siteDown : undefined),
    '/rules': siteDown,
    '/gallery': siteDown,
    '/api/server-status': siteDown,
    '/api/gallery-bg': siteDown,
  });
  try {
    await eventually(async () => assert.equal(await text(page, '#miniNews'), 'Сайт недоступен.'));
    await eventually(async () => assert.equal(await text(page, '#onlineText'), 'Нет связи с сайтом'));
    assert.equal(await page.$eval('#online', (o) => o.className), 'online none');
    assert.equal(await page.$eval('#bgA', (b) => b.style.backgroundImage), '');
    assert.equal(await text(page, '#routeSub'), 'Маршрут: Напрямую.');

    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.equal(await text(page, '#newsList'), 'Не удалось загрузить новости: Сайт недоступен: таймаут'));
    await page.click('.nav-item[data-tab="rules"]');
    await eventually(async () => assert.equal(await text(page, '#rulesList'), 'Не удалось загрузить правила: Сайт недоступен: таймаут'));
    await page.click('.nav-item[data-tab="gallery"]');
    await eventually(async () => assert.equal(await text(page, '#galleryGrid'), 'Не удалось загрузить галерею: Сайт недоступен: таймаут'));

    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.equal((await texts(page, '#newsList .news-item')).length, 4));
    // the home panel takes the news that the section loaded
    assert.equal((await texts(page, '#miniNews .mini-item')).length, 3);
    assert.equal(site.filter((p) => p === '/news').length, 3);
  } finally {
    await context.close();
  }
});

test('empty site pages say so', async () => {
  const empty = '<!doctype html><html><body><main></main></body></html>';
  const { context, page } = await pageWith({ '/news': empty, '/rules': empty, '/gallery': empty });
  try {
    await eventually(async () => assert.equal(await text(page, '#miniNews'), 'Новостей пока нет.'));
    for (const [tab, list, want] of [['news', '#newsList', 'Новостей пока нет.'], ['rules', '#rulesList', 'Правила не найдены.'], ['gallery', '#galleryGrid', 'Скриншотов пока нет.']]) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await eventually(async () => assert.equal(await text(page, list), want));
    }
  } finally {
    await context.close();
  }
});

test('gallery: a tile per picture with an address, broken ones removed, the viewer shows the caption', async () => {
  const { context, page } = await pageWith();
  try {
    await page.click('.nav-item[data-tab="gallery"]');
    await eventually(async () => assert.deepEqual(
      await page.$$eval('#galleryGrid .tile', (ts) => ts.map((t) => [new URL(t.querySelector('img').src).searchParams.get('u'), t.querySelector('figcaption')?.textContent ?? null])),
      [['https://vesk.example/uploads/town.svg', 'Валентайн на закате'],
        ['https://cdn.vesk.example/uploads/river.svg', 'Переправа'],
        ['https://vesk.example/uploads/canyon.svg', null]]));
    assert.equal(await page.$eval('#galleryGrid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length), 3);
    await page.click('#galleryGrid .tile:nth-child(2)');
    assert.ok(await visible(page, '#lightbox'));
    assert.equal(await text(page, '#lightboxCap'), 'Переправа');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#lightbox'), false);
  } finally {
    await context.close();
  }
});

test('the online indicator shows players, offline, or no contact', async () => {
  const cases = [
    [{ status: 200, json: { online: true, players: 87, maxPlayers: 128 } }, 'online on', '87 / 128 онлайн'],
    [{ status: 200, json: { online: false, players: 0, maxPlayers: 128 } }, 'online off', 'Сервер офлайн'],
    [siteDown, 'online none', 'Нет связи с сайтом'],
  ];
  for (const [reply, cls, want] of cases) {
    const { context, page } = await pageWith({ '/api/server-status': reply });
    try {
      await eventually(async () => assert.equal(await text(page, '#onlineText'), want));
      assert.equal(await page.$eval('#online', (o) => o.className), cls);
    } finally {
      await context.close();
    }
  }
});

test('the background cycles through the first 12 pictures, one every 12 s, and the status every 30 s', async () => {
  const urls = Array.from({ length: 14 }, (_, i) => '/uploads/bg' + i + '.svg');
  urls.splice(3, 0, '');
  const picture = '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="9"><rect width="16" height="9" fill="#a50"/></svg>';
  const { context, page, site } = await pageWith({ '/api/gallery-bg': JSON.stringify({ urls }) }, {
    clock: true,
    extra: (p) => p.route((u) => u.pathname === '/api/img', (r) => r.fulfill({ status: 200, contentType: 'image/svg+xml', body: picture })),
  });
  // the picture on the layer that is shown
  const shown = () => page.$$eval('.bg-layer.show', (ls) => ls.map((l) => {
    const m = /url\("(.*)"\)/.exec(l.style.backgroundImage);
    return m ? new URL(m[1], location.href).searchParams.get('u') : null;
  }));
  try {
    const first12 = urls.filter((u) => u).slice(0, 12).map((u) => 'https://vesk.example' + u);
    await eventually(async () => assert.deepEqual(await shown(), [first12[0]]));
    assert.equal(await page.$eval('#bgA', (b) => b.classList.contains('show')), true);
    const statusBefore = site.filter((p) => p === '/api/server-status').length;
    const seen = [];
    for (let i = 1; i <= 14; i++) {
      await page.clock.runFor(12000);
      const want = first12[i % 12];
      await eventually(async () => assert.deepEqual(await shown(), [want]));
      seen.push(want);
    }
    assert.deepEqual(seen, [...first12.slice(1), first12[0], first12[1], first12[2]]);
    // the two layers took turns
    assert.equal(await page.$eval('#bgA', (b) => b.classList.contains('show')), true);
    // 168 s of page time: the status was asked again every 30 s
    assert.equal(site.filter((p) => p === '/api/server-status').length - statusBefore, 5);
  } finally {
    await context.close();
  }
});
