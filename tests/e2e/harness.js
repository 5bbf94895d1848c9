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
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');
const EXE = process.env.VESK_EXE || path.join(ROOT, 'build', 'vesk-launcher');
const SITE_FIX = path.join(__dirname, 'fixtures', 'site');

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
    if (routes[p]) {
      const [type, body] = routes[p]();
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

// Starts the launcher without a window on a free port. siteBase replaces the
// site's address (a dead one makes the site unreachable); settings are written
// to settings.json first (automatic check off unless given).
// The environment less the user folders of the machine the tests run on.
function withoutUserDirs(env) {
  const { XDG_DOWNLOAD_DIR, XDG_DESKTOP_DIR, ...rest } = env;
  return rest;
}

async function startLauncher({ site, game, siteBase, settings = {} }) {
  if (!fs.existsSync(EXE)) throw new Error('no launcher at ' + EXE + ' (build it, or set VESK_EXE)');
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
    },
    warp: { enabled: false },
    nodes: [],
  };
  fs.writeFileSync(path.join(dataDir, 'config.cache.json'), JSON.stringify(config));
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ autoCheck: false, ...settings }));

  let stderr = '';
  // The page's fetches reach public addresses only; the site's loopback port is opened for them.
  const allowedPort = new URL(sitePart).port;
  const proc = spawn(EXE, ['--nowindow', '--port', '0'], {
    env: { ...withoutUserDirs(process.env), LOCALAPPDATA: root, HOME: root, PATH: bin, VESK_ALLOW_LOOPBACK_PORT: allowedPort },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  let alive = true;
  exited.then(() => { alive = false; });
  const kill = () => { if (alive) proc.kill('SIGKILL'); };
  const cleanup = () => fs.rmSync(root, { recursive: true, force: true });
  const end = () => {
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
    api,
    settings: () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8')),
    async close() {
      clearInterval(keepAlive);
      if (alive) {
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
