// The sorting screen: the current item large, the next ones underneath and already loaded.
// Only the few cards near the current item exist in the page, however large the library.
import {button, el} from './dom.js';
import {attachDrag} from './drag.js';
import {formatBytes, formatCount, formatDate, formatDuration, labelName, plural} from './format.js';
import {call, fileUrl} from './native.js';
import {thumbnailSize, thumbnailUrl, warm} from './thumbnails.js';

const DECK = 3;     // the current card and two under it
const PRELOAD = 4;  // thumbnails made beyond the deck
const LEAVE_MS = 260;
const ACTIONS = {
  left: 'junk',
  right: 'keep',
  up: 'favorite'
};
// Changes that leave the source counts as they were: the filters need no redraw.
const SWIPE_REASONS = new Set(['decide', 'undo', 'favorite', 'bag']);
// Cards still flying out at once; a fast swiper's older ones are dropped early.
const MAX_LEAVING = 2;

export class SwipeView {
  #session;
  #ui;
  #announce;
  #undoing = false;
  #stageBox = {width: 320, height: 320};

  // ui: {stage, meta, count, filters, empty, junk, undo, favorite, keep}
  constructor(session, ui, announce) {
    this.#session = session;
    this.#ui = ui;
    this.#announce = announce;
    ui.junk.addEventListener('click', () => this.act('junk'));
    ui.keep.addEventListener('click', () => this.act('keep'));
    ui.favorite.addEventListener('click', () => this.act('favorite'));
    ui.undo.addEventListener('click', () => this.undo());
    session.onChange((reason) => this.render(reason));
    // Measured by the observer, never read during a swipe: a read there would force a layout
    // of the whole deck on every swipe.
    let resizeTimer = 0;
    new ResizeObserver(([entry]) => {
      const {width, height} = entry.contentRect;
      if (width === 0 || height === 0) return;
      this.#stageBox = {width, height};
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => this.#refreshSizes(), 150);
    }).observe(ui.stage);
  }

  // Arrow keys swipe; Ctrl/Cmd+Z and Backspace undo. Returns whether the key was used.
  handleKey(event) {
    if (event.target.closest?.('input, textarea, select, video')) return false;
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'z') return this.undo();
    if (event.ctrlKey || event.metaKey || event.altKey) return false;
    if (event.key === 'Backspace') return this.undo();
    const action = {ArrowLeft: 'junk', ArrowRight: 'keep', ArrowUp: 'favorite'}[event.key];
    if (!action) return false;
    this.act(action);
    return true;
  }

  act(action, dx = 0, dy = 0) {
    const item = this.#session.current();
    if (!item) return false;
    const card = this.#currentCard();
    if (action === 'favorite') {
      if (card) springBack(card);
      this.#session.toggleFavorite(item).then((favorite) => {
        this.#announce(
            favorite ? `${item.name} is a favourite` : `${item.name} is no longer a favourite`);
      });
      return true;
    }
    if (card) {
      const leaving = this.#ui.stage.querySelectorAll('.card.leaving');
      for (let i = 0; i <= leaving.length - MAX_LEAVING; i += 1) leaving[i].remove();
      flyOut(card, action, dx, dy);
    }
    this.#session.decide(action);
    this.#announce(action === 'junk' ? `${item.name} put in the junk bag` : `${item.name} kept`);
    return true;
  }

  undo() {
    this.#undoing = true;
    const undone = this.#session.undo();
    this.#undoing = false;
    if (undone) this.#announce(`Undone: ${undone.item.name} is back`);
    return Boolean(undone);
  }

  // reason: what changed (a session event), or nothing for a full redraw.
  render(reason) {
    const session = this.#session;
    const current = session.current();
    const deck = current ? [current, ...session.upcoming(DECK - 1)] : [];
    this.#renderDeck(deck);
    this.#renderMeta(current);
    this.#renderCount();
    this.#renderEmpty(current);
    if (!SWIPE_REASONS.has(reason)) this.#renderFilters();
    const ui = this.#ui;
    for (const control of [ui.junk, ui.keep, ui.favorite]) control.disabled = !current;
    ui.undo.disabled = !session.canUndo;
    ui.favorite.setAttribute('aria-pressed', String(Boolean(current?.favorite)));
    ui.favorite.querySelector('.action-text').textContent =
        current?.favorite ? 'Favourite ★' : 'Favourite';
    this.#preload(session.upcoming(DECK - 1 + PRELOAD).slice(DECK - 1));
  }

  #stageSize() {
    return thumbnailSize(this.#stageBox.width, this.#stageBox.height);
  }

  #currentCard() {
    return this.#ui.stage.querySelector('.card:not(.leaving)[data-depth="0"]');
  }

  #renderDeck(deck) {
    const stage = this.#ui.stage;
    const existing = new Map();
    for (const card of stage.querySelectorAll('.card:not(.leaving)')) {
      existing.set(card.dataset.uri, card);
    }
    const wanted = new Set(deck.map((item) => item.uri));
    for (const [uri, card] of existing)
      if (!wanted.has(uri)) card.remove();
    deck.forEach((item, depth) => {
      let card = existing.get(item.uri);
      if (!card) {
        card = this.#makeCard(item);
        if (depth === 0 && this.#undoing) card.classList.add('returning');
        stage.append(card);
      }
      card.dataset.depth = String(depth);
      card.setAttribute('aria-hidden', depth === 0 ? 'false' : 'true');
      card.classList.toggle('favorite', Boolean(item.favorite));
    });
  }

  #makeCard(item) {
    const card = el('div', 'card');
    card.dataset.uri = item.uri;
    card.style.setProperty('--ratio', aspectRatio(item));
    const frame = el('div', 'frame');
    const image = el('img', 'photo');
    image.alt = item.name || 'Photo';
    image.draggable = false;
    frame.append(image);
    card.append(frame);
    for (const [kind, text] of [['junk', 'Junk'], ['keep', 'Keep'], ['favorite', 'Favourite']]) {
      card.append(el('span', `stamp stamp-${kind}`, text));
    }
    card.append(el('span', 'star', '★'));
    if (item.type === 'video') this.#addVideoControls(card, item);
    this.#loadThumbnail(card, item, this.#stageSize());
    attachDrag(card, {
      isActive: () => card === this.#currentCard(),
      onMove: (dx, dy, direction) => follow(card, dx, dy, direction),
      onRelease: (direction, dx, dy) => {
        if (!direction)
          springBack(card);
        else
          this.act(ACTIONS[direction], dx, dy);
      },
    });
    return card;
  }

  #loadThumbnail(card, item, size) {
    const image = card.querySelector('img.photo');
    thumbnailUrl(item.uri, size, {urgent: true}).then((url) => {
      if (!url) {
        if (!image.getAttribute('src')) card.classList.add('no-preview');
        return;
      }
      image.onload = () => card.classList.add('loaded');
      image.src = url;
    });
  }

  #addVideoControls(card, item) {
    card.classList.add('video');
    card.append(el('span', 'duration', `▶ ${formatDuration(item.duration)}`));
    const play = button('play', '', () => this.#play(card, item, play));
    play.setAttribute('aria-label', `Play ${item.name}`);
    play.append(el('span', 'play-icon'));
    card.append(play);
  }

  async #play(card, item, play) {
    play.disabled = true;
    const answer = await call('mediaUrl', {uri: item.uri}, {path: ''});
    const url = fileUrl(answer.path);
    if (!url) {
      play.remove();
      card.append(el('span', 'notice', 'This video cannot be played here'));
      return;
    }
    const video = el('video', 'photo');
    video.controls = true;
    video.playsInline = true;
    video.autoplay = true;
    video.poster = card.querySelector('img.photo')?.src || '';
    video.src = url;
    video.setAttribute('aria-label', item.name);
    card.querySelector('.frame').replaceChildren(video);
    play.remove();
    card.querySelector('.duration')?.remove();  // the player shows the time itself
    video.focus();
  }

  #refreshSizes() {
    const size = this.#stageSize();
    for (const card of this.#ui.stage.querySelectorAll('.card:not(.leaving)')) {
      const item = this.#session.byUri.get(card.dataset.uri);
      if (item && card.querySelector('img.photo')) this.#loadThumbnail(card, item, size);
    }
  }

  #preload(items) {
    const size = this.#stageSize();
    for (const item of items) thumbnailUrl(item.uri, size).then(warm);
  }

  #renderMeta(item) {
    const meta = this.#ui.meta;
    meta.replaceChildren();
    if (!item) return;
    const name = el('p', 'meta-name', item.name || 'Untitled');
    if (item.favorite) name.append(el('span', 'meta-star', ' ★'));
    const details = el('p', 'meta-details');
    const parts = [formatDate(item.taken), formatBytes(item.size)];
    if (item.type === 'video') parts.push(`video ${formatDuration(item.duration)}`);
    details.append(el('span', 'chip chip-static', labelName(item.path)), ` ${parts.join(' · ')}`);
    meta.append(name, details);
  }

  #renderCount() {
    const session = this.#session;
    const total = session.queue.length;
    const left = session.remaining;
    this.#ui.count.textContent = total === 0 ?
        'Nothing to sort' :
        `${formatCount(left)} of ${plural(total, 'item', 'items')} left to sort`;
  }

  #renderEmpty(current) {
    const empty = this.#ui.empty;
    empty.hidden = Boolean(current);
    if (current) return;
    const session = this.#session;
    const title = empty.querySelector('h2');
    const text = empty.querySelector('p');
    if (session.items.length === 0 && session.limited) {
      title.textContent = 'No photos or videos are shared';
      text.textContent = 'With limited access DedoDurur sees only the albums you allowed, and ' +
          'none of them has any. Choose more albums with the link above.';
    } else if (session.items.length === 0) {
      title.textContent = 'No photos or videos found';
      text.textContent = 'The photo folder is empty. Add pictures to it and reload this page.';
    } else if (session.queue.length === 0 && session.bag.size + session.kept.size === 0) {
      title.textContent = 'Nothing matches the filters';
      text.textContent = 'Turn on more sources above, or show videos in Settings.';
    } else {
      title.textContent = 'All sorted';
      text.textContent = session.bag.size > 0 ?
          `${
              plural(
                  session.bag.size, 'item is',
                  'items are')} in the junk bag. Review them, then delete.` :
          'Everything shown here has been sorted.';
    }
    empty.querySelector('a').hidden = session.bag.size === 0;
  }

  #renderFilters() {
    const session = this.#session;
    const filters = this.#ui.filters;
    const chips = session.labels().filter(({count}) => count > 0).map(({label, count}) => {
      const included = !session.settings.excludedLabels.includes(label);
      const chip = button('chip', `${labelName(label)} ${formatCount(count)}`, () => {
        const excluded = new Set(session.settings.excludedLabels);
        if (included)
          excluded.add(label);
        else
          excluded.delete(label);
        session.saveSettings({excludedLabels: [...excluded]});
      });
      chip.setAttribute('aria-pressed', String(included));
      return chip;
    });
    const videos = session.items.filter((item) => item.type === 'video').length;
    if (videos > 0) {
      const chip = button(
          'chip', `Videos ${formatCount(videos)}`,
          () => session.saveSettings({videos: !session.settings.videos}));
      chip.setAttribute('aria-pressed', String(session.settings.videos));
      chips.push(chip);
    }
    const focused = document.activeElement;
    const focusIndex = [...filters.children].indexOf(focused);
    filters.replaceChildren(...chips);
    filters.parentElement.hidden = chips.length === 0;
    if (focusIndex >= 0) filters.children[focusIndex]?.focus();
  }
}

function aspectRatio(item) {
  const w = Number(item.width) || 0;
  const h = Number(item.height) || 0;
  return w > 0 && h > 0 ? String(w / h) : String(4 / 3);
}

function follow(card, dx, dy, direction) {
  card.classList.add('dragging');
  card.style.transform = `translate(${dx}px, ${dy}px) rotate(${dx / 24}deg)`;
  card.dataset.hint = direction ? ACTIONS[direction] : '';
}

function springBack(card) {
  card.classList.remove('dragging');
  card.dataset.hint = '';
  card.style.transform = '';
}

function flyOut(card, action, dx, dy) {
  const direction = action === 'junk' ? -1 : 1;
  card.classList.remove('dragging');
  card.classList.add('leaving');
  card.dataset.hint = action;
  const distance = Math.max(window.innerWidth, 800);
  card.style.transform =
      `translate(${direction * distance}px, ${dy}px) rotate(${direction * 18 + dx / 48}deg)`;
  card.setAttribute('aria-hidden', 'true');
  setTimeout(() => card.remove(), LEAVE_MS);
}
