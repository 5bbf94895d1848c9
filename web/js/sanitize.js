// The sanitiser through which every piece of the community site's mark-up passes.

import { SITE_BASE } from './constants.js';
import { imgURL } from './api.js';

const ALLOWED = new Set(['P', 'BR', 'STRONG', 'B', 'EM', 'I', 'U', 'S', 'A', 'UL', 'OL', 'LI', 'IMG',
  'H1', 'H2', 'H3', 'H4', 'BLOCKQUOTE', 'CODE', 'PRE', 'SPAN', 'DIV', 'HR', 'TABLE', 'TR', 'TD', 'TH',
  'TBODY', 'THEAD']);
const DROPPED = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'NOSCRIPT', 'TEMPLATE',
  'BUTTON', 'FORM', 'INPUT', 'SVG', 'LINK', 'META']);

function linkTarget(href) {
  if (typeof href !== 'string') return '';
  if (/^https?:/i.test(href)) return href;
  if (href.startsWith('/')) return SITE_BASE + href;
  return '';
}

// Rebuilds site content from scratch: only listed elements, no attributes but
// a checked link target or a proxied picture, text always as text.
export function sanitize(node) {
  const frag = document.createDocumentFragment();
  sanitizeInto(node, frag);
  return frag;
}

function sanitizeInto(src, dst) {
  for (const child of src.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) {
      dst.append(document.createTextNode(child.data));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const tag = child.tagName.toUpperCase();
    if (DROPPED.has(tag)) continue;
    if (!ALLOWED.has(tag)) {
      sanitizeInto(child, dst);
      continue;
    }
    let out;
    if (tag === 'IMG') {
      const srcAttr = child.getAttribute('src') || '';
      if (!/^https?:/i.test(srcAttr) && !srcAttr.startsWith('/')) continue;
      out = document.createElement('img');
      out.alt = '';
      out.loading = 'lazy';
      out.src = imgURL(srcAttr);
      out.addEventListener('error', () => out.remove());
    } else {
      out = document.createElement(tag.toLowerCase());
      if (tag === 'A') {
        const href = linkTarget(child.getAttribute('href'));
        if (href) out.setAttribute('href', href);
      }
    }
    sanitizeInto(child, out);
    dst.append(out);
  }
}
