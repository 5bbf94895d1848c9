// The page's two layers above everything, the reading window and the picture viewer.

import { $ } from './dom.js';

// Both layers are dialogs: they take the focus, keep Tab inside, and give it back to what opened
// them when they close (Escape, the close button, a click beside).
const dialogReturn = new Map();

// While a dialog is open the page behind it is inert: out of reach of Tab and of a screen reader.
function setBehindInert() {
  const open = !$('modal').hidden || !$('lightbox').hidden;
  for (const part of document.querySelectorAll('.sidebar, .main')) part.inert = open;
  // the reading window lies under the picture viewer
  $('modal').inert = !$('lightbox').hidden;
}

function openDialog(layer, first) {
  if (layer.hidden) dialogReturn.set(layer, document.activeElement);
  layer.hidden = false;
  setBehindInert();
  first.focus();
}

function closeDialog(layer) {
  if (layer.hidden) return;
  layer.hidden = true;
  setBehindInert();
  const back = dialogReturn.get(layer);
  dialogReturn.delete(layer);
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function focusables(layer) {
  return [...layer.querySelectorAll('button, [href], input, summary, [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.disabled && e.getClientRects().length > 0);
}

function trapTab(e) {
  if (e.key !== 'Tab') return;
  const layer = [$('lightbox'), $('modal')].find((l) => !l.hidden);
  if (!layer) return;
  const items = focusables(layer);
  if (!items.length) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const lastItem = items[items.length - 1];
  const inside = layer.contains(document.activeElement);
  if (e.shiftKey && (document.activeElement === first || !inside)) {
    e.preventDefault();
    lastItem.focus();
  } else if (!e.shiftKey && (document.activeElement === lastItem || !inside)) {
    e.preventDefault();
    first.focus();
  }
}

export function openModal(header, frag) {
  $('modalTitle').textContent = header || '';
  $('modalBody').replaceChildren(frag);
  openDialog($('modal'), $('modalClose'));
  $('modal').querySelector('.modal-box').scrollTop = 0;
}

export function closeModal() { closeDialog($('modal')); }

export function openLightbox(url, caption) {
  $('lightboxImg').src = url;
  $('lightboxCap').textContent = caption || '';
  $('lightboxCap').hidden = !caption;
  openDialog($('lightbox'), $('lightboxClose'));
}

function closeLightbox() { closeDialog($('lightbox')); }

$('modalClose').addEventListener('click', closeModal);
$('modal').addEventListener('click', (e) => { if (e.target === e.currentTarget) closeModal(); });
$('lightbox').addEventListener('click', closeLightbox);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    // the picture viewer lies above the reading window
    if (!$('lightbox').hidden) closeLightbox();
    else closeModal();
  }
  trapTab(e);
});

// Pictures that open the viewer on a click open it from the keyboard too.
export function pressable(node, action) {
  node.tabIndex = 0;
  node.setAttribute('role', 'button');
  node.addEventListener('click', action);
  node.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      action();
    }
  });
}
