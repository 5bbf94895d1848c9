// The launcher's state as the page last saw it, the polling loop that keeps it, and the commands
// that change it.

import { api } from './api.js';
import { toast } from './toasts.js';

export let last = null;
export let links = {};
let lastNoticeId = 0;
let firstRender = true;
let pollInFlight = false;
let render = () => {};

// Numbers the state requests, so that a reply asked for before a command can be told apart.
export let pollSeq = 0;

export async function poll() {
  if (pollInFlight) return;
  pollInFlight = true;
  const seq = ++pollSeq;
  try {
    const s = await api('GET', '/api/state?since=' + lastNoticeId);
    try {
      if (s && typeof s === 'object') {
        last = s;
        links = s.links && typeof s.links === 'object' ? s.links : {};
        render(s, seq);
        takeNotices(s.notices);
      }
    } catch (e) {
      console.error(e); // a fault of the page must not stop the polling loop
    }
  } catch {
    // the launcher may be restarting; the next poll tries again
  } finally {
    pollInFlight = false;
  }
}

// Notices become toasts; the first render only takes their ids, so that notices from before the
// page opened are not shown.
function takeNotices(list) {
  const notices = Array.isArray(list) ? list : [];
  for (const n of notices) {
    const id = Number(n.id) || 0;
    if (id <= lastNoticeId) continue;
    if (!firstRender) toast(n.type, n.title, n.text);
    lastNoticeId = id;
  }
  firstRender = false;
}

function busy() {
  if (!last) return false;
  const c = last.check || {};
  const t = last.tunnel || {};
  const u = last.update || {};
  return !!c.running || t.state === 'starting' || u.state === 'downloading' || u.state === 'installing';
}

async function loop() {
  await poll();
  setTimeout(loop, busy() ? 500 : 1500);
}

// Starts the polling loop; every state reply goes to renderer(state, its request's number).
export function startPolling(renderer) {
  render = renderer;
  loop();
}

// A command of the player: errors become a toast, and the state is polled
// right after the reply so the page reflects it without waiting for the loop.
export async function command(method, path, body, errTitle) {
  try {
    return await api(method, path, body);
  } catch (e) {
    toast('error', errTitle, e.message);
    return undefined;
  } finally {
    poll();
  }
}

// What most views read off a state reply.
export function facts(s) {
  const check = s.check || {};
  const tunnel = s.tunnel || {};
  const results = Array.isArray(check.results) ? check.results : [];
  const running = !!check.running;
  const tstate = tunnel.state || 'idle';
  return {
    check,
    tunnel,
    results,
    running,
    // a running check may have chosen its route already: the rest of it cannot
    // change the choice, so the route can be played while the others are tested
    chosen: running && !!check.chosen && !!check.selected,
    tstate,
    active: tstate === 'running' || tstate === 'starting',
    selected: results.find((r) => r.id === check.selected) || null,
  };
}
