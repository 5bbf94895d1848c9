// The community site (for its site-relative links and pictures) and the game
// client's download page (when the launcher's state names none). Same sites as
// the launcher configuration's site base and game download address.
const SITE_BASE = 'https://vesk.example.org';
const REDM_DOWNLOAD = 'https://redm.net/';

export { SITE_BASE, REDM_DOWNLOAD };
