// The motion of a Live Photo on its card: played while the LIVE badge is pressed (touch, pen)
// or the mouse rests on it, and once through from the keyboard. Someone who asked for reduced
// motion sees it only when they press the badge, never on a mere hover.
import {button} from './dom.js';
import {pairedVideoUrl} from './playback.js';

const reducedMotion = window.matchMedia?.('(prefers-reduced-motion: reduce)');

export function liveBadge(card, item) {
  const badge = button('asset-badge live-badge', 'LIVE', (event) => {
    // A touch plays while it is held and a mouse while it rests, so their clicks add nothing;
    // the keyboard's (no pointer type), or a mouse's under reduced motion, plays it once.
    const mouse = event.pointerType === 'mouse';
    if (event.pointerType && !(mouse && reducedMotion?.matches)) return;
    play(card, item, {loop: false});
  });
  badge.setAttribute('aria-label', `Live Photo: play the motion of ${item.name || 'this photo'}`);
  badge.title = 'Live Photo: press, or rest the mouse here, to play its motion';
  badge.addEventListener('pointerenter', (event) => {
    if (event.pointerType === 'mouse' && !reducedMotion?.matches) play(card, item, {loop: true});
  });
  badge.addEventListener('pointerdown', (event) => {
    if (event.pointerType !== 'mouse') play(card, item, {loop: true});
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
    badge.addEventListener(type, (event) => {
      if (type === 'pointerup' && event.pointerType === 'mouse') return;
      stopMotion(card);
    });
  }
  return badge;
}

async function play(card, item, {loop}) {
  if (card.dataset.live === 'loading' || card.dataset.live === 'playing') return;
  card.dataset.live = 'loading';
  const url = await pairedVideoUrl(item);
  // Let go (or swiped away) while the clip was being made.
  if (card.dataset.live !== 'loading' || !card.isConnected) return;
  if (!url) {
    card.dataset.live = 'unplayable';
    return;
  }
  const video = document.createElement('video');
  video.className = 'photo live-motion';
  video.muted = true;
  video.playsInline = true;
  video.loop = loop;
  video.src = url;
  video.addEventListener('ended', () => stopMotion(card));
  card.querySelector('.frame').append(video);
  card.dataset.live = 'playing';
  video.play().catch(() => stopMotion(card));
}

export function stopMotion(card) {
  if (!card.dataset.live) return;
  card.querySelector('video.live-motion')?.remove();
  if (card.dataset.live !== 'unplayable') card.dataset.live = 'idle';
}
