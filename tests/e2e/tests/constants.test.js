'use strict';

// The page holds the community site's base and the game's download page as
// constants; they must name the same sites as the built-in configuration,
// or site links and pictures would point elsewhere than the launcher fetches.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../../..');

test('the page\'s site base and download page are those of the built-in configuration', () => {
  const script = fs.readFileSync(path.join(ROOT, 'web', 'js', 'constants.js'), 'utf8');
  const builtin = JSON.parse(fs.readFileSync(path.join(ROOT, 'config', 'builtin.json'), 'utf8'));
  const constant = (name) => {
    const m = new RegExp('^const ' + name + " = '([^']*)';$", 'm').exec(script);
    assert.ok(m, name + ' not found in web/js/constants.js');
    return m[1];
  };
  assert.equal(constant('SITE_BASE'), builtin.site.base);
  assert.equal(constant('REDM_DOWNLOAD'), builtin.redm.downloadUrl);
});
