'use strict';

// The page under its Content-Security-Policy: every reply carries the policy
// and "nosniff"; the page refuses nothing of its own, and what the policy does
// refuse is the site mark-up's hostile inline handlers and styles, which the
// sanitiser's inert parse meets.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, eventually, texts, text, policyViolations } = require('../lib');

const POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function visitEveryTab(page) {
  for (const tab of ['news', 'rules', 'gallery', 'settings', 'home']) {
    await page.click(`.nav-item[data-tab="${tab}"]`);
    await page.waitForTimeout(300);
  }
}

test('every reply carries the policy and nosniff', async () => {
  const replies = [
    await fetch(env.target.base + '/'),
    await fetch(env.target.base + '/app.css'),
    await fetch(env.target.base + '/no-such-file'),
    await env.target.api('/api/state'),
    await env.target.api('/api/site?p=/news'),
    await env.target.api('/api/img?u=' + encodeURIComponent(env.site.base + '/uploads/town.png')),
    await fetch(env.target.base + '/api/state'), // refused without the token
  ];
  for (const r of replies) {
    assert.equal(r.headers.get('content-security-policy'), POLICY, r.url);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff', r.url);
  }
});

test('the page itself loads with nothing refused', async () => {
  // A site without entries: no site mark-up reaches the sanitiser.
  const launcher = await env.launcherFor({ site: await env.siteFor({ variant: 'empty' }) });
  const { context, page } = await openPage(env, { target: launcher });
  try {
    await eventually(async () => assert.equal(await text(page, '#miniNews'), 'Новостей пока нет.'));
    await visitEveryTab(page);
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('with the full site, only its hostile inline mark-up is refused', async () => {
  const { context, page } = await openPage(env);
  try {
    await eventually(async () => assert.equal((await texts(page, '#miniNews .mini-item')).length, 3));
    await visitEveryTab(page);
    await eventually(async () => assert.ok(await page.$$eval('img', (imgs) => imgs.some((i) => i.complete && i.naturalWidth > 0))));
    const refused = await policyViolations(page);
    assert.deepEqual(refused.filter((v) => !/^(script-src-attr|style-src-attr|style-src-elem) inline /.test(v)), []);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
