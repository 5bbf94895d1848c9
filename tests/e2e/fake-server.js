'use strict';

// A small stand-in for the launcher's control server: serves web/ and answers
// the API from fixtures, so the page can be driven without the C++ build.
// Run alone (`node fake-server.js [port]`) it prints the page's address.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const WEB = path.resolve(__dirname, '../../web');
const FIX = path.join(__dirname, 'fixtures');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.ttf': 'font/ttf',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

const SITE_PATHS = new Set(['/news', '/rules', '/gallery', '/faq', '/', '/api/server-status', '/api/gallery-bg']);
const SITE_FILES = {
  '/news': 'news.html',
  '/rules': 'rules.html',
  '/gallery': 'gallery.html',
  '/api/gallery-bg': 'gallery-bg.json',
  '/api/server-status': 'server-status.json',
};

function loadState() {
  return JSON.parse(fs.readFileSync(path.join(FIX, 'state.json'), 'utf8'));
}

function start(port = 0) {
  const token = crypto.randomBytes(16).toString('hex');
  const state = loadState();
  const notices = [];
  let lastId = 0;
  const opened = [];

  function notify(type, title, text) {
    notices.push({ id: ++lastId, type, title, text });
    while (notices.length > 50) notices.shift();
  }

  function json(res, status, value) {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(value) + '\n');
  }
  const ok = (res) => json(res, 200, 'ok');
  const fail = (res, status, error) => json(res, status, { error });

  function readBody(req) {
    return new Promise((resolve) => {
      let data = '';
      req.on('data', (c) => { data += c; });
      req.on('end', () => {
        try { resolve(JSON.parse(data)); } catch { resolve(null); }
      });
    });
  }

  // A check that walks through a few stages and ends with the fixture's results.
  let checkTimer = null;
  function startCheck() {
    if (state.check.running) return;
    const done = loadState().check;
    state.check = { running: true, stage: 'Подготовка…', progress: 0, results: null, best: '', selected: state.check.selected, done: false, summary: '' };
    const stages = [['Проверяем прямое соединение…', 0.05], ['Проверяем серверы Vesk (2)…', 0.35], ['Подключаем Cloudflare WARP…', 0.55]];
    let i = 0;
    checkTimer = setInterval(() => {
      if (i < stages.length) {
        [state.check.stage, state.check.progress] = stages[i];
        state.check.results = done.results.slice(0, i + 1);
        i++;
        return;
      }
      clearInterval(checkTimer);
      state.check = done;
    }, 700);
    checkTimer.unref();
  }

  const api = {
    '/api/state': (req, res, url) => {
      const since = Number.parseInt(url.searchParams.get('since') || '0', 10) || 0;
      const fresh = notices.filter((n) => n.id > since);
      json(res, 200, { ...state, notices: fresh.length ? fresh : null });
    },
    '/api/check': (req, res) => {
      if (req.method === 'POST') {
        if (state.tunnel.state === 'running' && !state.tunnel.direct) {
          return fail(res, 409, 'Сначала завершите игровую сессию — проверка идёт без активного маршрута');
        }
        startCheck();
      }
      json(res, 200, state.check);
    },
    '/api/select': async (req, res) => {
      const body = await readBody(req);
      const id = body && typeof body.id === 'string' ? body.id : '';
      const r = (state.check.results || []).find((x) => x.id === id && x.ok);
      if (!r) return fail(res, 400, 'Этот маршрут не прошёл проверку');
      state.check.selected = id;
      state.settings.lastRoute = id;
      state.settings.manualRoute = id !== state.check.best;
      ok(res);
    },
    '/api/play': (req, res) => {
      const t = state.tunnel;
      if (t.state === 'starting') return fail(res, 409, 'Маршрут уже запускается');
      if (t.state === 'running') return ok(res);
      if (!state.redm.found) return fail(res, 400, 'RedM не найден. Установите RedM или укажите путь к RedM.exe в настройках');
      if (state.check.running) return fail(res, 409, 'Дождитесь окончания проверки соединения');
      if (!state.check.selected) return fail(res, 400, 'Сначала проверьте соединение');
      const r = (state.check.results || []).find((x) => x.id === state.check.selected);
      if (!r || !r.ok) return fail(res, 400, 'Маршрут недоступен — проверьте соединение ещё раз');
      const direct = r.kind === 'direct';
      state.tunnel = { state: 'starting', route: r.id, routeName: r.name, pingMs: r.pingMs, game: false, direct };
      setTimeout(() => {
        const now = new Date();
        const hhmm = String(now.getHours()).padStart(2, '0') + ':' + String(now.getMinutes()).padStart(2, '0');
        state.tunnel = { ...state.tunnel, state: 'running', since: hhmm, game: true };
        notify('success', 'Запускаем RedM', 'Подключаемся к ' + state.server.name + (direct ? '' : ' через ' + r.name));
      }, 1200).unref();
      ok(res);
    },
    '/api/stop': (req, res) => {
      state.tunnel = { state: 'idle', route: '', routeName: '', pingMs: 0, game: false, direct: false };
      notify('info', 'Маршрут отключён', 'Трафик RedM снова идёт напрямую.');
      ok(res);
    },
    '/api/settings': async (req, res) => {
      if (req.method === 'POST') {
        const body = await readBody(req);
        if (!body || typeof body !== 'object') return fail(res, 400, 'unexpected end of JSON input');
        const { lastRoute, manualRoute } = state.settings;
        state.settings = {
          redmPath: String(body.redmPath || ''),
          lastRoute,
          autoCheck: !!body.autoCheck,
          forceProxy: !!body.forceProxy,
          closeOnPlay: !!body.closeOnPlay,
          manualRoute,
        };
      }
      json(res, 200, state.settings);
    },
    '/api/browse-redm': (req, res) => json(res, 200, { path: '' }),
    '/api/set-redm': async (req, res) => {
      const body = await readBody(req);
      const p = String((body && body.path) || '').trim().replace(/^"+|"+$/g, '');
      if (!p) return fail(res, 400, 'Укажите путь к RedM.exe');
      if (!/redm[^\\/]*\.exe$/i.test(p)) {
        return fail(res, 400, 'Файл не найден или это не RedM.exe. Пример пути: C:\\Users\\Вы\\AppData\\Local\\RedM\\RedM.exe');
      }
      state.settings.redmPath = p;
      state.redm = { ...state.redm, found: true, path: p };
      json(res, 200, { path: p });
    },
    '/api/find-redm': (req, res) => fail(res, 404, 'RedM.exe не найден автоматически. Укажите путь вручную или установите RedM.'),
    '/api/open': async (req, res) => {
      const body = await readBody(req);
      let u;
      try { u = new URL(String((body && body.url) || '')); } catch { return fail(res, 400, 'bad url'); }
      if (u.protocol !== 'http:' && u.protocol !== 'https:') return fail(res, 400, 'bad url');
      opened.push(u.href);
      ok(res);
    },
    '/api/folder': (req, res) => ok(res),
    '/api/update': (req, res) => json(res, 200, state.update),
    '/api/site': (req, res, url) => {
      const p = url.searchParams.get('p') || '';
      if (!SITE_PATHS.has(p)) return fail(res, 400, 'path not allowed');
      const file = SITE_FILES[p];
      if (!file) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end('<!doctype html><title>Vesk</title><p>Vesk</p>');
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] });
      res.end(fs.readFileSync(path.join(FIX, 'site', file)));
    },
    '/api/img': (req, res, url) => {
      let u;
      try { u = new URL(url.searchParams.get('u') || ''); } catch { return fail(res, 400, 'bad url'); }
      if (u.protocol !== 'http:' && u.protocol !== 'https:') return fail(res, 400, 'bad url');
      const file = path.join(FIX, 'site', 'uploads', path.basename(u.pathname));
      if (!fs.existsSync(file)) return fail(res, 502, 'HTTP 404');
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'image/png', 'Cache-Control': 'max-age=86400' });
      res.end(fs.readFileSync(file));
    },
    '/api/show': (req, res) => ok(res),
    '/api/quit': (req, res) => ok(res),
  };

  function serveFile(res, urlPath) {
    const rel = urlPath === '/' ? 'index.html' : decodeURIComponent(urlPath).replace(/^\/+/, '');
    const file = path.resolve(WEB, rel);
    if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
    res.end(fs.readFileSync(file));
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const handler = api[url.pathname];
    if (!handler) return serveFile(res, url.pathname);
    if (req.headers['x-token'] !== token && url.searchParams.get('t') !== token) {
      return fail(res, 403, 'forbidden');
    }
    try {
      await handler(req, res, url);
    } catch (e) {
      fail(res, 500, String(e && e.message));
    }
  });

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const url = 'http://127.0.0.1:' + server.address().port;
      resolve({
        url,
        token,
        state,
        opened,
        notify,
        close: () => new Promise((r) => {
          clearInterval(checkTimer);
          server.closeAllConnections();
          server.close(() => r());
        }),
      });
    });
  });
}

module.exports = { start };

if (require.main === module) {
  start(Number(process.argv[2]) || 0).then((f) => {
    console.log(f.url + '/?t=' + f.token);
  });
}
