'use strict';

// What the launcher's page costs the player's machine while it sits open: the
// CPU used by chromium (all its processes) over a measuring window, with the
// page idle on home, on news, during a check and during a game session, each
// with motion on and with reduced motion. Software rendering (--disable-gpu),
// 1280×800, as the browser tests start it.
//
//   node bench/page-cpu.js [seconds per measurement, default 15]
//
// Home and news come from the Linux launcher (build/vesk-launcher, or VESK_EXE)
// after a real check, with the fake community site of the browser tests; a
// running check and a game session are states the page is given (the check
// would end within seconds, a session needs Windows). Figures are percent of
// one core; the machine's load average is printed beside them, since a busy
// machine draws fewer frames.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const { setup, openPage, stubState, fixtureState, eventually } = require('../tests/e2e/lib');

const SECONDS = Number(process.argv[2] || 15);
const SETTLE_MS = 3000;
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// ---------------------------------------------------------------- CPU of the browser

// The fields of /proc/PID/stat after the command name (which may hold blanks):
// [0] state, [1] parent, [11] user ticks, [12] system ticks. Null once the process has gone.
function stat(pid) {
  try {
    const s = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    return s.slice(s.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

function children() {
  const byParent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    const f = /^\d+$/.test(name) && stat(name);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(name));
  }
  return byParent;
}

// The browser is the child of this process that playwright talks to over a pipe.
function browserPid() {
  const mine = children().get(process.pid) || [];
  const pid = mine.find((p) => {
    try { return fs.readFileSync('/proc/' + p + '/cmdline', 'utf8').includes('--remote-debugging-pipe'); } catch { return false; }
  });
  if (!pid) throw new Error('page-cpu: the browser process was not found');
  return pid;
}

// CPU ticks (user and system) of the process and all its descendants, by pid.
function treeTicks(root) {
  const byParent = children();
  const ticks = new Map();
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    const f = stat(pid);
    if (!f) continue;
    ticks.set(pid, Number(f[11]) + Number(f[12]));
    todo.push(...(byParent.get(pid) || []));
  }
  return ticks;
}

// Percent of one core used by the browser over the next `SECONDS`; a process
// started meanwhile counts from zero, one that ended is lost (rare while idle).
async function measure(root) {
  const start = treeTicks(root);
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const end = treeTicks(root);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  let used = 0;
  for (const [pid, t] of end) used += t - (start.get(pid) || 0);
  return (100 * used) / TICK / wall;
}

// ---------------------------------------------------------------- scenes

// Each scene brings a fresh page into its state and resolves once it is there.
const scenes = {
  async home(env, page) {
    await eventually(async () => assert.equal(await page.$$eval('#routes .route', (r) => r.length), 1));
    await eventually(async () => assert.equal(await page.$$eval('#miniNews .mini-item', (r) => r.length), 3));
  },
  async news(env, page) {
    await scenes.home(env, page);
    await page.click('.nav-item[data-tab="news"]');
    await eventually(async () => assert.equal(await page.$$eval('#newsList .news-item', (r) => r.length), 4));
  },
  check: {
    state() {
      const s = fixtureState();
      Object.assign(s.check, { running: true, done: false, progress: 0.45, stage: 'Проверяем маршруты…', best: '', selected: '' });
      return s;
    },
    ready: (env, page) => eventually(async () => assert.equal(await page.isVisible('#progress'), true)),
  },
  session: {
    state() {
      const s = fixtureState();
      s.tunnel = { state: 'running', route: 'de-1', routeName: 'Франкфурт', since: '21:16', pingMs: 71, game: true, direct: false };
      return s;
    },
    ready: (env, page) => eventually(async () => assert.equal(await page.isVisible('#session'), true)),
  },
};

async function run(env, root, name, reducedMotion) {
  const scene = scenes[name];
  const stubbed = typeof scene === 'object';
  const { context, page } = await openPage(env, {
    reducedMotion,
    before: stubbed ? (p) => stubState(p, () => scene.state()) : undefined,
  });
  try {
    await (stubbed ? scene.ready : scene)(env, page);
    await eventually(async () => assert.equal(await page.$$eval('.bg-layer.show', (l) => l.length), 1));
    await page.waitForTimeout(SETTLE_MS);
    return await measure(root);
  } finally {
    await context.close();
  }
}

async function main() {
  const env = await setup();
  try {
    await env.target.api('/api/check', { method: 'POST' });
    await eventually(async () => assert.equal((await (await env.target.api('/api/state')).json()).check.done, true), 30000);
    const root = browserPid();
    const load = () => os.loadavg()[0].toFixed(2);
    console.log(`chromium CPU, % of one core over ${SECONDS} s (load average ${load()} at start)`);
    console.log('scene      motion on   reduced motion   difference');
    for (const name of Object.keys(scenes)) {
      const on = await run(env, root, name, 'no-preference');
      const off = await run(env, root, name, 'reduce');
      console.log(`${name.padEnd(10)} ${on.toFixed(1).padStart(7)} %   ${off.toFixed(1).padStart(10)} %   ${(on - off >= 0 ? '+' : '') + (on - off).toFixed(1).padStart(6)}`);
    }
    console.log(`load average ${load()} at the end`);
  } finally {
    await env.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
