// The launcher's page: polls the local API, shows the check, the routes, the
// session and the update, sends the player's commands, and shows the
// community's news, rules and gallery through the launcher's site proxy.
//
// One module per view (js/home.js, check.js, session.js, settings.js,
// community.js, update.js) over a few shared ones; this one renders every
// state reply through the views in a fixed order and starts the page.

import { obtainToken } from './js/api.js';
import { startPolling, facts } from './js/state.js';
import { renderFrame } from './js/frame.js';
import { renderCheck, renderRouteSub } from './js/check.js';
import { live, renderSession, continueSwitch } from './js/session.js';
import { renderBadge, renderPlay } from './js/home.js';
import { renderSettings } from './js/settings.js';
import { renderUpdate } from './js/update.js';
import { loadMiniNews, startBackground, refreshOnline } from './js/community.js';
import './js/motion.js';

// seq numbers the state request, so that views can pass over replies asked for before a change.
function render(s, seq) {
  const f = facts(s);
  const now = live(f);
  renderFrame(s);
  renderCheck(f);
  renderBadge(now);
  renderRouteSub(f, s.routes || {});
  renderSession(f, now);
  renderPlay(f, s.redm || {});
  continueSwitch(f.check, seq);
  renderSettings(s, seq);
  renderUpdate(s.update || {});
}

obtainToken().then(() => {
  startPolling(render);
  loadMiniNews();
  startBackground();
  refreshOnline();
  setInterval(refreshOnline, 30000);
});
