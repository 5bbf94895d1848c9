'use strict';

// The page under its Content-Security-Policy: every reply carries the policy
// and "nosniff", and the page with its pictures and community pages loads with
// nothing refused by the browser.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, eventually, texts } = require('../lib');

const POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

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

test('the page, its pictures and the community pages load with nothing refused', async () => {
  const { context, page } = await openPage(env);
  try {
    await eventually(async () => assert.equal((await texts(page, '#miniNews .mini-item')).length, 3));
    for (const tab of ['news', 'rules', 'gallery', 'settings', 'home']) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await page.waitForTimeout(300);
    }
    await eventually(async () => assert.ok(await page.$$eval('img', (imgs) => imgs.some((i) => i.complete && i.naturalWidth > 0))));
    assert.deepEqual(page.policyViolations, []);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
