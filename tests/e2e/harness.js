'use strict';

// What the browser tests run against: the Linux launcher built from this tree,
// started with a data folder of its own whose cached configuration names a fake
// community site (which also serves the update files) and a fake game server,
// all on 127.0.0.1 with ports from the system.

const http = require('node:http');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync, spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');
// The launcher's test build: it lets the page's fetches reach the fake site on loopback.
const EXE = process.env.VESK_EXE || path.join(ROOT, 'build', 'vesk-launcher-test');
// The stand-in routing core (tests/support/fakecore) that a routed launcher runs in place of sing-box.
const FAKECORE = process.env.VESK_FAKECORE || path.join(ROOT, 'build', 'tests', 'support', 'fakecore', 'fakecore');
const SITE_FIX = path.join(__dirname, 'fixtures', 'site');
// A routed launcher runs core mode as root here, which runs only a core that a configuration
// signed with the release key names: the launcher built with the test key, the release tool and
// that key sign the routed launcher's configuration.
const SIGNED_EXE = process.env.VESK_SIGNED_EXE || path.join(ROOT, 'build', 'vesk-launcher-signed');
const RELEASE_TOOL = process.env.VESK_RELEASE_TOOL || path.join(ROOT, 'build', 'vesk-release');
const RELEASE_KEY = path.join(ROOT, 'tests', 'support', 'signedlauncher', 'test-release.key');

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

// A port on which nothing listens: connections to it are refused.
async function closedPort() {
  const s = http.createServer();
  const port = await listen(s);
  await closeServer(s);
  return port;
}

// ---------------------------------------------------------------- community site

const BG_PICTURES = ['town', 'river', 'canyon'];

// The community site. variant "empty": pages without entries, the server
// reported offline, no background pictures. The update files lie under
// "/launcher" as on the real site; the running version is the newest.
async function startSite({ variant = 'full' } = {}) {
  const empty = variant === 'empty';
  const hits = [];
  const failing = new Map();
  const files = new Map();
  let base = '';

  const page = (file) => (empty
    ? '<!doctype html><html><body><main></main></body></html>'
    : fs.readFileSync(path.join(SITE_FIX, file), 'utf8').replaceAll('{{SITE}}', base));
  // 14 addresses and one empty entry: the page cycles through the first 12.
  const backgrounds = () => {
    const urls = Array.from({ length: 14 }, (_, i) => base + '/uploads/bg' + i + '.png');
    urls.splice(3, 0, '');
    return urls;
  };
  const routes = {
    '/': () => ['text/html; charset=utf-8', '<!doctype html><title>Vesk</title><p>Vesk</p>'],
    '/faq': () => ['text/html; charset=utf-8', '<!doctype html><title>FAQ</title><p>FAQ</p>'],
    '/news': () => ['text/html; charset=utf-8', page('news.html')],
    '/rules': () => ['text/html; charset=utf-8', page('rules.html')],
    '/gallery': () => ['text/html; charset=utf-8', page('gallery.html')],
    '/api/server-status': () => ['application/json', JSON.stringify(empty
      ? { online: false, players: 0, maxPlayers: 128 }
      : { online: true, players: 87, maxPlayers: 128 })],
    '/api/gallery-bg': () => ['application/json', JSON.stringify({ urls: empty ? [] : backgrounds() })],
    '/launcher/latest.json': () => ['application/json', JSON.stringify({ version: '1.5.1', file: 'VESK Launcher.exe' })],
  };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    hits.push(p);
    if (failing.get(p) > 0) {
      failing.set(p, failing.get(p) - 1);
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      return res.end('busy');
    }
    if (routes[p] || files.has(p)) {
      const [type, body] = routes[p] ? routes[p]() : files.get(p);
      res.writeHead(200, { 'Content-Type': type });
      return res.end(body);
    }
    if (p === '/launcher/cfx') { // an optional check target that answers
      res.writeHead(204);
      return res.end();
    }
    const pic = /^\/uploads\/(?:bg(\d+)|(\w+))\.png$/.exec(p);
    const name = pic && (pic[1] !== undefined ? BG_PICTURES[Number(pic[1]) % BG_PICTURES.length] : pic[2]);
    const file = name && path.join(SITE_FIX, 'uploads', name + '.png');
    if (file && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(fs.readFileSync(file));
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  base = 'http://127.0.0.1:' + await listen(server);
  return {
    base,
    hits,
    // the next n requests for the path are answered 503
    failNext: (p, n) => failing.set(p, n),
    // serves body at the path from now on
    put: (p, type, body) => files.set(p, [type, body]),
    close: () => closeServer(server),
  };
}

// ---------------------------------------------------------------- game server

// Answers the "getinfo" query on UDP and "/info.json" on TCP, both on one port,
// after delayMs.
async function startGameServer({ delayMs = 75 } = {}) {
  const reply = Buffer.concat([Buffer.from([0xff, 0xff, 0xff, 0xff]),
    Buffer.from('infoResponse\n\\hostname\\Vesk RP\\clients\\87\\sv_maxclients\\128\\challenge\\vesk')]);
  const info = JSON.stringify({ server: 'Vesk RP', vars: { sv_maxClients: '128' } });
  const web = http.createServer((req, res) => {
    setTimeout(() => {
      res.writeHead(req.url === '/info.json' ? 200 : 404, { 'Content-Type': 'application/json' });
      res.end(info);
    }, delayMs);
  });
  // the UDP port must match the TCP one; another program may hold it, then try again
  for (let attempt = 0; ; attempt++) {
    const port = await listen(web);
    const udp = dgram.createSocket('udp4');
    const bound = await new Promise((resolve) => {
      udp.once('error', () => resolve(false));
      udp.bind(port, '127.0.0.1', () => resolve(true));
    });
    if (!bound) {
      udp.close();
      await closeServer(web);
      if (attempt < 20) continue;
      throw new Error('fake game server: no port free for both TCP and UDP');
    }
    udp.on('message', (msg, from) => {
      if (msg.length >= 4 && msg.readUInt32BE(0) === 0xffffffff && msg.includes('getinfo')) {
        setTimeout(() => udp.send(reply, from.port, from.address), delayMs);
      }
    });
    return {
      address: '127.0.0.1',
      port,
      close: async () => {
        udp.close();
        await closeServer(web);
      },
    };
  }
}

// ---------------------------------------------------------------- the launcher

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Launchers still running, ended with their folders when this process ends
// early (a test that ran out of time, Ctrl+C).
const running = new Set();
process.on('exit', () => { for (const end of running) end(); });
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(1));

// The environment less the user folders of the machine the tests run on.
function withoutUserDirs(env) {
  const { XDG_DOWNLOAD_DIR, XDG_DESKTOP_DIR, ...rest } = env;
  return rest;
}

// The one proxy node of a routed launcher; the stand-in core carries its traffic directly.
const NODE = { id: 'n1', name: 'Узел 1', region: 'DE', outbound: { type: 'socks', tag: 'n1', server: '127.0.0.1', server_port: 1 } };

// A stand-in game in dir: "RedM.exe", a script that records its process id and becomes a copy
// of sleep named like the game, so that the launcher sees the game run until kill() ends it.
function standInGame(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync('/bin/sleep', path.join(dir, 'redm-e2e'));
  const exe = path.join(dir, 'RedM.exe');
  fs.writeFileSync(exe, '#!/bin/sh\necho $$ > pid.txt\nexec ./redm-e2e 600\n', { mode: 0o755 });
  return {
    exe,
    kill() {
      let pid = 0;
      try { pid = Number(fs.readFileSync(path.join(dir, 'pid.txt'), 'utf8')); } catch { return; }
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      fs.rmSync(path.join(dir, 'pid.txt'), { force: true });
    },
  };
}

// The stand-in core as a release archive ("sing-box" in one top folder) and its SHA-256.
function standInCoreArchive(root) {
  const top = path.join(root, 'core-archive', 'sing-box-test');
  fs.mkdirSync(top, { recursive: true });
  fs.copyFileSync(FAKECORE, path.join(top, 'sing-box'));
  const file = path.join(root, 'core-archive', 'sing-box.tar.gz');
  execFileSync('tar', ['-czf', file, '-C', path.dirname(top), 'sing-box-test']);
  const bytes = fs.readFileSync(file);
  return { bytes, sha256: crypto.createHash('sha256').update(bytes).digest('hex') };
}

// Starts the launcher without a window on a free port. siteBase replaces the
// site's address (a dead one makes the site unreachable); settings are written
// to settings.json first (automatic check off unless given). A routed launcher
// can run a whole session on this machine: one proxy node, the stand-in core
// served by the site and named in the signed configuration, core mode started
// without the elevation prompt (VESK_NOELEVATE) and a stand-in game in its
// settings. withNode names the proxy node without serving the core.
async function startLauncher({ site, game, siteBase, settings = {}, routed = false, withNode = false }) {
  if (!fs.existsSync(EXE)) throw new Error('no launcher at ' + EXE + ' (build it, or set VESK_EXE)');
  if (routed && !fs.existsSync(SIGNED_EXE)) throw new Error('no signed test launcher at ' + SIGNED_EXE + ' (build it, or set VESK_SIGNED_EXE)');
  if (routed && !fs.existsSync(FAKECORE)) throw new Error('no stand-in core at ' + FAKECORE + ' (build it, or set VESK_FAKECORE)');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-'));
  const dataDir = path.join(root, 'VESK Launcher');
  // The launcher's PATH: an empty folder, so that opening a link or a folder
  // (xdg-open) starts nothing on the test machine.
  const bin = path.join(root, 'bin');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(bin);
  // Its home, so that a saved report lands in this folder's "Downloads".
  fs.mkdirSync(path.join(root, 'Downloads'));
  const sitePart = siteBase || site.base;
  const config = {
    server: { name: 'Vesk RP', address: game.address, port: game.port },
    site: { base: sitePart, fallback: '' },
    update: { base: sitePart + '/launcher' },
    core: { urls: [sitePart + '/launcher/core/sing-box.zip'] },
    check: {
      targets: [
        { group: 'Vesk', name: 'Игровой сервер', url: 'http://{address}:{port}/info.json', required: true },
        { group: 'RedM', name: 'Авторизация Cfx', url: sitePart + '/launcher/cfx', required: false },
        { group: 'RedM', name: 'Ресурсы RedM', url: 'http://127.0.0.1:' + await closedPort() + '/', required: false },
      ],
      timeoutMs: 3000,
      // a check within a few seconds: the page's tests do not judge the samples
      pingSamples: 5,
    },
    warp: { enabled: false },
    // no names of the game platform to look up when a route starts
    routing: { resolveHosts: [] },
    // withNode: a proxy node to test, whose routing core this launcher cannot download
    nodes: routed || withNode ? [NODE] : [],
  };
  const redm = routed ? standInGame(path.join(root, 'RedM')) : null;
  if (routed) {
    const core = standInCoreArchive(root);
    site.put('/launcher/core/sing-box.tar.gz', 'application/gzip', core.bytes);
    config.core = { version: '0.0.1', urls: [site.base + '/launcher/core/sing-box.tar.gz'], sha256: core.sha256 };
  }
  const cacheFile = path.join(dataDir, 'config.cache.json');
  fs.writeFileSync(cacheFile, JSON.stringify(config));
  if (routed) execFileSync(RELEASE_TOOL, ['sign', '-key', RELEASE_KEY, cacheFile]);
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
    autoCheck: false, ...(redm && { redmPath: redm.exe }), ...settings,
  }));

  let stderr = '';
  // The page's fetches reach public addresses only; the site's loopback port is opened for them.
  const allowedPort = new URL(sitePart).port;
  const proc = spawn(routed ? SIGNED_EXE : EXE, ['--nowindow', '--port', '0'], {
    env: {
      ...withoutUserDirs(process.env), LOCALAPPDATA: root, HOME: root, PATH: bin, VESK_ALLOW_LOOPBACK_PORT: allowedPort,
      ...(routed && { VESK_NOELEVATE: '1' }),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  let alive = true;
  exited.then(() => { alive = false; });
  const kill = () => { if (alive) proc.kill('SIGKILL'); };
  const cleanup = () => fs.rmSync(root, { recursive: true, force: true });
  const end = () => {
    redm?.kill();
    kill();
    cleanup();
  };
  running.add(end);
  const uiFile = path.join(dataDir, 'run', 'ui.json');
  let ui = null;
  for (const deadline = Date.now() + 15000; !ui; await sleep(50)) {
    try { ui = JSON.parse(fs.readFileSync(uiFile, 'utf8')); } catch { ui = null; }
    if (ui) break;
    if (!alive || Date.now() > deadline) {
      kill();
      await exited;
      running.delete(end);
      cleanup();
      throw new Error('the launcher did not start: ' + stderr);
    }
  }
  const base = 'http://127.0.0.1:' + ui.port;
  const api = (p, init = {}) => fetch(base + p, { ...init, headers: { 'X-Token': ui.token, ...init.headers } });
  // Without a window the launcher ends once nothing has asked it anything for a while.
  const keepAlive = setInterval(() => { api('/api/state?since=1000000').catch(() => {}); }, 10000);
  keepAlive.unref();

  return {
    base,
    token: ui.token,
    dataDir,
    // the launcher's PATH: a stand-in browser put here opens its window
    bin,
    api,
    settings: () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8')),
    // Ends the stand-in game that a play started, if it runs.
    endGame: () => redm?.kill(),
    async close() {
      clearInterval(keepAlive);
      redm?.kill();
      if (alive) {
        // a session left by a failed test: its core mode would outlive the launcher for a while
        if (routed) await api('/api/stop', { method: 'POST', signal: AbortSignal.timeout(10000) }).catch(() => {});
        await api('/api/quit', { method: 'POST', signal: AbortSignal.timeout(2000) }).catch(() => {});
        await Promise.race([exited, sleep(3000)]);
        kill();
        await exited;
      }
      running.delete(end);
      cleanup();
    },
  };
}

module.exports = { startSite, startGameServer, startLauncher, closedPort };
