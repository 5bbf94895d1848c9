'use strict';

// The community's pages from the fake site through the launcher's site and
// picture proxy: news, rules with search, gallery, background, online
// indicator, and the sanitiser that every piece of site mark-up passes.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { SITE_BASE, setup, openPage, recordRequests, eventually, text, texts, visible } = require('../lib');
const { closedPort } = require('../harness');

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// The page, with the requests it sends to "/api/open" and "/api/img".
async function pageWith(opts = {}) {
  let opened;
  let pictures;
  let site;
  const r = await openPage(env, {
    ...opts,
    before: (p) => {
      opened = recordRequests(p, '/api/open');
      pictures = recordRequests(p, '/api/img');
      site = recordRequests(p, '/api/site');
    },
  });
  const param = (list, name) => list.map((q) => new URL(q.url()).searchParams.get(name));
  return { ...r, opened, picked: () => param(pictures, 'u'), sitePaths: () => param(site, 'p') };
}

// Every attribute left on elements rebuilt from site mark-up inside root
// (the page's own frame around an interpretation aside).
const attributesIn = (page, root) => page.$eval(root, (r) => [...r.querySelectorAll('*')]
  .filter((e) => !/^interp/.test(e.className))
  .flatMap((e) => [...e.attributes].map((a) => e.tagName.toLowerCase() + '@' + a.name)).sort());

test('news: the home panel, cards, the read-more button, broken pictures, and the reading window', async () => {
  const { context, page, sitePaths } = await pageWith();
  const fromSite = (name) => env.site.base + '/uploads/' + name;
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
    // the picture the site does not have is gone; the others came through the picture proxy
    await eventually(async () => assert.deepEqual(await page.$$eval('#newsList .news-img', (imgs) => imgs.map((i) => [new URL(i.src).searchParams.get('u'), i.naturalWidth])),
      [[fromSite('town.png'), 960], [fromSite('river.png'), 960]]));

    await page.click('#newsList .news-item:nth-child(1) .btn-link');
    assert.ok(await visible(page, '#modal'));
    assert.equal(await text(page, '#modalTitle'), '12 мая 1899 · Обновление');
    // a script, a form and an inline frame are gone with their content; a section's text stays
    const body = await page.$eval('#modalBody', (b) => b.innerHTML);
    for (const bad of ['<script', '<iframe', '<form', '<input', '<button', '<style', '<section', 'onerror', 'onclick', 'секрет', 'Войти', 'pwned', 'hidden']) {
      assert.ok(!body.includes(bad), bad + ' in ' + body);
    }
    assert.equal(await page.$$eval('#modalBody script, #modalBody form, #modalBody iframe', (e) => e.length), 0);
    assert.match(await text(page, '#modalBody'), /Текст из секции остаётся\./);
    assert.deepEqual(await page.$$eval('#modalBody a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [
      ['FAQ', SITE_BASE + '/faq'], ['Discord', 'https://discord.example/vesk'], ['сюда', null], ['наверх', null]]);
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
    assert.deepEqual(sitePaths().filter((p) => p === '/news'), ['/news', '/news']);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('rules: the sanitiser keeps text and checked links; a site link opens the site in the player\'s browser', async () => {
  const { context, page, opened, picked } = await pageWith();
  try {
    await page.click('.nav-item[data-tab="rules"]');
    await eventually(async () => assert.deepEqual(await texts(page, '#rulesList .rule-title'),
      ['1.1 Уважение к игрокам', '2.4 Конные перегоны', '3.2 Дуэли']));
    const rule = '#rulesList .rule:nth-child(2)';
    assert.equal(await visible(page, rule + ' .rule-body'), false);
    await page.click(rule + ' .rule-head');
    assert.ok(await visible(page, rule + ' .rule-body'));

    const body = await page.$eval(rule + ' .rule-body', (b) => b.innerHTML);
    for (const bad of ['<script', '<button', '<section', 'onload', 'onmouseover', 'onclick', 'style=', 'pwned', 'Кнопка', '<!--']) {
      assert.ok(!body.includes(bad), bad + ' in ' + body);
    }
    assert.match(await text(page, rule + ' .rule-body'), /Скрытый слой с текстом\./);
    assert.match(await text(page, rule + ' .rule-body'), /Секция: курсив остаётся\./);
    assert.equal(await page.$eval(rule + ' .rule-body em', (e) => e.textContent), 'курсив');
    // the picture with a site path is asked from the picture proxy at the site's base; the relative one never
    await eventually(() => assert.ok(picked().includes(SITE_BASE + '/uploads/town.png'), picked().join()));
    assert.ok(!picked().some((u) => u.includes('relative')));
    assert.deepEqual(await page.$$eval(rule + ' .rule-body a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [
      ['почта', null],
      ['ссылка', 'HTTPS://vesk.example/rules#horses'],
    ]);
    assert.deepEqual((await attributesIn(page, rule + ' .rule-body')).filter((a) => !a.startsWith('img@')), ['a@href']);
    assert.equal(await text(page, rule + ' .interp-label'), 'Трактовка');
    assert.equal(await text(page, rule + ' .interp-body'), 'Перегон — это не угон.');
    // the interpretation of rule 1 is its rules-document; rule 3 has none
    assert.equal(await page.$eval('#rulesList .rule:nth-child(1) .interp-body', (b) => b.innerHTML),
      '<p>Шутки персонажей в роли допустимы, <strong>если</strong> не переходят на личности.</p>');
    assert.equal(await page.$$eval('#rulesList .rule:nth-child(3) .interp', (i) => i.length), 0);

    // "/faq" opens the site's own address in the player's browser; nothing else opens
    await page.click('#rulesList .rule:nth-child(1) .rule-head');
    await page.click('#rulesList .rule:nth-child(1) a');
    await page.click(rule + ' a:has-text("почта")');
    await eventually(() => assert.equal(opened.length, 1));
    assert.deepEqual(opened[0].postDataJSON(), { url: SITE_BASE + '/faq' });
    assert.equal(opened[0].method(), 'POST');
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

test('gallery: a tile per picture that loads, the viewer shows the caption; the status shows the players', async () => {
  const { context, page } = await pageWith();
  try {
    await eventually(async () => assert.equal(await text(page, '#onlineText'), '87 / 128 онлайн'));
    assert.equal(await page.$eval('#online', (o) => o.className), 'online on');
    await page.click('.nav-item[data-tab="gallery"]');
    await eventually(async () => assert.deepEqual(
      await page.$$eval('#galleryGrid .tile', (ts) => ts.map((t) => [new URL(t.querySelector('img').src).searchParams.get('u'), t.querySelector('figcaption')?.textContent ?? null])),
      [[env.site.base + '/uploads/town.png', 'Валентайн на закате'],
        [env.site.base + '/uploads/river.png', 'Переправа'],
        [env.site.base + '/uploads/canyon.png', null]]));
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

test('the background cycles through the first 12 pictures, one every 12 s, and the status every 30 s', async () => {
  const { context, page, sitePaths } = await pageWith({ clock: true });
  const statusAsked = () => sitePaths().filter((p) => p === '/api/server-status').length;
  // the picture on the layer that is shown
  const shown = () => page.$$eval('.bg-layer.show', (ls) => ls.map((l) => {
    const m = /url\("(.*)"\)/.exec(l.style.backgroundImage);
    return m ? new URL(m[1], location.href).searchParams.get('u') : null;
  }));
  try {
    const first12 = Array.from({ length: 12 }, (_, i) => env.site.base + '/uploads/bg' + i + '.png');
    await eventually(async () => assert.deepEqual(await shown(), [first12[0]]));
    assert.equal(await page.$eval('#bgA', (b) => b.classList.contains('show')), true);
    const statusBefore = statusAsked();
    const seen = [];
    for (let i = 1; i <= 13; i++) {
      await page.clock.runFor(12000);
      const want = first12[i % 12];
      await eventually(async () => assert.deepEqual(await shown(), [want]));
      seen.push(want);
    }
    assert.deepEqual(seen, [...first12.slice(1), first12[0], first12[1]]);
    // the two layers took turns
    assert.equal(await page.$eval('#bgB', (b) => b.classList.contains('show')), true);
    // 156 s of page time: the status was asked again every 30 s
    assert.equal(statusAsked() - statusBefore, 5);
  } finally {
    await context.close();
  }
});

test('an unreachable site shows so, and the rest of the launcher works', async () => {
  const down = await env.launcherFor({ siteBase: 'http://127.0.0.1:' + await closedPort() });
  const { context, page } = await openPage(env, { target: down });
  try {
    await eventually(async () => assert.equal(await text(page, '#miniNews'), 'Сайт недоступен.'));
    await eventually(async () => assert.equal(await text(page, '#onlineText'), 'Нет связи с сайтом'));
    assert.equal(await page.$eval('#online', (o) => o.className), 'online none');
    assert.equal(await page.$eval('#bgA', (b) => b.style.backgroundImage), '');
    const reason = 'Сайт недоступен: соединение отклонено';
    for (const [tab, list, want] of [['news', '#newsList', 'Не удалось загрузить новости: '], ['rules', '#rulesList', 'Не удалось загрузить правила: '], ['gallery', '#galleryGrid', 'Не удалось загрузить галерею: ']]) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await eventually(async () => assert.equal(await text(page, list), want + reason));
    }
    await page.click('.nav-item[data-tab="home"]');
    await page.click('#btnCheck');
    await eventually(async () => assert.equal(await text(page, '#routeSub'), 'Маршрут: Напрямую.'));
  } finally {
    await context.close();
  }
});

test('news that failed to load are fetched again on the next opening', async () => {
  const fresh = await env.launcherFor();
  env.site.failNext('/news', 2);
  const { context, page } = await openPage(env, { target: fresh });
  try {
    await eventually(async () => assert.equal(await text(page, '#miniNews'), 'Сайт недоступен.'));
    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.equal(await text(page, '#newsList'), 'Не удалось загрузить новости: Сайт недоступен: HTTP 503'));
    await page.click('.nav-item[data-tab="home"]');
    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.equal((await texts(page, '#newsList .news-item')).length, 4));
    // the home panel takes the news that the section loaded
    assert.equal((await texts(page, '#miniNews .mini-item')).length, 3);
  } finally {
    await context.close();
  }
});

test('a site without entries says so, and an offline server too', async () => {
  const launcher = await env.launcherFor({ site: await env.siteFor({ variant: 'empty' }) });
  const { context, page } = await openPage(env, { target: launcher });
  try {
    await eventually(async () => assert.equal(await text(page, '#miniNews'), 'Новостей пока нет.'));
    await eventually(async () => assert.equal(await text(page, '#onlineText'), 'Сервер офлайн'));
    assert.equal(await page.$eval('#online', (o) => o.className), 'online off');
    for (const [tab, list, want] of [['news', '#newsList', 'Новостей пока нет.'], ['rules', '#rulesList', 'Правила не найдены.'], ['gallery', '#galleryGrid', 'Скриншотов пока нет.']]) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await eventually(async () => assert.equal(await text(page, list), want));
    }
    assert.equal(await page.$eval('#bgA', (b) => b.style.backgroundImage), '');
  } finally {
    await context.close();
  }
});
