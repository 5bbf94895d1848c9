import { last } from './state.js';

// The window often stays open beside the game, and a browser drawing in
// software pays for every frame an animation asks for, sixty a second,
// however small the change. So the background drifts and cross-fades in
// steps, a frame each, and stands still with reduced motion.
//
// Decoration rests while a game session runs and, with the few animations
// the style sheet still runs, while nobody looks: the page hidden, or its
// window out of focus for a minute. The style sheet reads the document's
// classes "calm" (session) and "away".
const DRIFT_STEP_MS = 2000;
const FADE_MS = 1600;
const FADE_STEPS = 6;
const AWAY_AFTER_MS = 60000;
const reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
let awayTimer = 0;
let unfocusedLong = false;

export function setMotion() {
  const root = document.documentElement;
  root.classList.toggle('away', document.hidden || unfocusedLong);
  root.classList.toggle('calm', !!(last && last.tunnel && last.tunnel.state === 'running'));
}

export function decorationResting() {
  const root = document.documentElement;
  return root.classList.contains('away') || root.classList.contains('calm');
}

// 0 at 0, 1 at 1, easing in and out.
function ease(k) { return 0.5 - 0.5 * Math.cos(Math.PI * k); }

// The background zooms to 1.09 and moves 1.8 % left and 1.2 % up over 40 s,
// then back.
function driftStep() {
  if (reducedMotion.matches || decorationResting()) return;
  const leg = (performance.now() % 80000) / 40000;
  const d = ease(leg > 1 ? 2 - leg : leg);
  document.querySelector('.bg-drift').style.transform =
    'scale(' + (1 + 0.09 * d).toFixed(4) + ') translate(' + (-1.8 * d).toFixed(3) + '%, ' + (-1.2 * d).toFixed(3) + '%)';
}

// Brings the layer `into` to the front in place of `from` ("show" marks the
// layer in front, and holds once the steps are done).
export function crossFade(into, from) {
  const fromStart = from.classList.contains('show') ? 1 : 0;
  into.classList.add('show');
  from.classList.remove('show');
  if (reducedMotion.matches) return;
  let step = 0;
  const show = () => {
    const k = ease(step / FADE_STEPS);
    into.style.opacity = k.toFixed(3);
    from.style.opacity = (fromStart * (1 - k)).toFixed(3);
  };
  show();
  const timer = setInterval(() => {
    step++;
    if (step < FADE_STEPS) {
      show();
      return;
    }
    clearInterval(timer);
    into.style.opacity = '';
    from.style.opacity = '';
  }, FADE_MS / FADE_STEPS);
}

function lostFocus() {
  clearTimeout(awayTimer);
  awayTimer = setTimeout(() => {
    unfocusedLong = true;
    setMotion();
  }, AWAY_AFTER_MS);
}

window.addEventListener('blur', lostFocus);
window.addEventListener('focus', () => {
  clearTimeout(awayTimer);
  unfocusedLong = false;
  setMotion();
});
document.addEventListener('visibilitychange', setMotion);
if (!document.hasFocus()) lostFocus();
setMotion();
setInterval(driftStep, DRIFT_STEP_MS);
