// Calls to the launcher's API, with the token that lets them in.

import { SITE_BASE } from './constants.js';

// The API token. The window's address carries a single-use code ("c") that
// the launcher trades for it once; an address given by hand may carry the
// token itself ("t"). It is kept for this tab, so that a reload keeps working,
// and taken out of the address bar.
let token = '';
const TOKEN_KEY = 'veskToken';

export async function obtainToken() {
  const query = new URLSearchParams(location.search);
  token = query.get('t') || sessionStorage.getItem(TOKEN_KEY) || '';
  const code = query.get('c');
  if (code && !query.get('t')) {
    try {
      const res = await fetch('/api/session', { method: 'POST', headers: { 'X-Code': code }, cache: 'no-store' });
      if (res.ok) token = (await res.json()).token || token;
    } catch {
      // the launcher is away: the kept token, if any, stays
    }
  }
  if (token) sessionStorage.setItem(TOKEN_KEY, token);
  if (query.has('c') || query.has('t')) history.replaceState(null, '', '/');
}

export async function api(method, path, body) {
  const init = {
    method,
    headers: { 'X-Token': token, 'Content-Type': 'application/json' },
    cache: 'no-store',
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new Error('Нет связи с лаунчером');
  }
  const ct = res.headers.get('Content-Type') || '';
  let data = null;
  if (ct.includes('json')) {
    try { data = await res.json(); } catch { data = null; }
  } else {
    data = await res.text();
  }
  if (!res.ok) {
    const msg = data && typeof data === 'object' && typeof data.error === 'string' && data.error
      ? data.error : 'HTTP ' + res.status;
    throw new Error(msg);
  }
  return data;
}

export function openExternal(url) {
  if (!url) return;
  api('POST', '/api/open', { url }).catch(() => {});
}

export function imgURL(u) {
  if (!u) return '';
  if (u.startsWith('/')) u = SITE_BASE + u;
  return '/api/img?t=' + encodeURIComponent(token) + '&u=' + encodeURIComponent(u);
}
