// The sorting screen: the current item large, the next ones underneath and already loaded.
// Only the few cards near the current item exist in the page, however large the library.
import {
  fileCount,
  isLive,
  isRawPlusJpeg,
  onFilesKnown,
  requestFiles,
  totalBytes,
} from './asset_files.js';
import {button, el} from './dom.js';
import {attachDrag} from './drag.js';
import {askJunkFavourite} from './favourite_dialog.js';
import {formatBytes, formatCount, formatDate, formatDuration, labelName, plural} from './format.js';
import {prefetchVideos} from './playback.js';
import {liveBadge, stopMotion} from './live_motion.js';
import {KINDS} from './session.js';
import {isDamaged, thumbnailSize, thumbnailUrl, warm} from './thumbnails.js';
import {VideoPlayer} from './video_player.js';

const DECK = 3;     // the current card and two under it
const PRELOAD = 4;  // thumbnails made beyond the deck
const LEAVE_MS = 260;
const ACTIONS = {
  left: 'junk',
  right: 'keep',
  up: 'favorite'
};
// Changes that leave the set of toggles as it was: the filters need no redraw, only their
// counts change.
const SWIPE_REASONS = new Set(['decide', 'undo', 'redo', 'favorite', 'bag', 'window', 'counts']);
// Cards still flying out at once; a fast swiper's older ones are dropped early.
const MAX_LEAVING = 2;

export class SwipeView {
  #session;
  #ui;
  #announce;
  #undoing = false;
  #asking = false;
  #junkAllowed = new Set();  // favourites the person chose to junk
  #stageBox = {width: 320, height: 320};
  #players = new WeakMap();  // card -> VideoPlayer

  // ui: {stage, meta, count, indexing, filters, kinds, empty, junk, undo, favorite, keep,
  //      unfavorite}
  constructor(session, ui, announce) {
    this.#session = session;
    this.#ui = ui;
    this.#announce = announce;
    ui.junk.addEventListener('click', () => this.act('junk'));
    ui.keep.addEventListener('click', () => this.act('keep'));
    ui.favorite.addEventListener('click', () => this.act('favorite'));
    ui.unfavorite.addEventListener('click', () => this.clearFavorite());
    ui.undo.addEventListener('click', () => this.undo());
    session.onChange((reason) => this.render(reason));
    // On a phone the toggles are one row that scrolls sideways, and the browser leaves a toggle
    // the focus lands on half out of it: brought in whole, with room for its ring.
    ui.filters.closest('.filter-bar').addEventListener('focusin', (event) => {
      event.target.scrollIntoView({block: 'nearest', inline: 'nearest'});
    });
    // An asset's files come after its card: the badges and the true size follow them.
    onFilesKnown((uris) => {
      const learned = new Set(uris);
      for (const card of ui.stage.querySelectorAll('.card:not(.leaving)')) {
        const item = learned.has(card.dataset.uri) && session.byUri.get(card.dataset.uri);
        if (item) addBadges(card, item);
      }
      const current = session.current();
      if (current && learned.has(current.uri)) this.#renderMeta(current);
    });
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

  // Arrow keys sort, whatever has the focus on this screen (a playing video included): the
  // player has no keys of its own but the space bar. Ctrl/Cmd+Z and Backspace undo;
  // Ctrl/Cmd+Shift+Z and Ctrl+Y redo. Returns whether the key was used.
  handleKey(event) {
    if (this.#asking) return false;
    if (event.target.closest?.('input, textarea, select')) return false;
    const key = event.key.toLowerCase();
    if (event.ctrlKey || event.metaKey) {
      if ((key === 'z' && event.shiftKey) || key === 'y') return this.redo();
      if (key === 'z') return this.undo();
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return false;
    if (event.key === 'Backspace') return this.undo();
    if (event.key === ' ' && !event.target.closest?.('button, a')) return this.#playPause();
    const action = {ArrowLeft: 'junk', ArrowRight: 'keep', ArrowUp: 'favorite'}[event.key];
    if (!action) return false;
    this.act(action);
    return true;
  }

  #playPause() {
    const card = this.#currentCard();
    const item = this.#session.current();
    if (!card || item?.type !== 'video') return false;
    this.#playerFor(card, item).start(card.querySelector('img.photo')?.src || '');
    return true;
  }

  act(action, dx = 0, dy = 0) {
    const item = this.#session.current();
    if (!item) return false;
    const card = this.#currentCard();
    if (action === 'junk' && item.favorite && !this.#junkAllowed.has(item.uri)) {
      if (card) springBack(card);
      this.#askJunkFavorite(item);
      return true;
    }
    if (card) {
      this.#players.get(card)?.stop();
      stopMotion(card);
      const leaving = this.#ui.stage.querySelectorAll('.card.leaving');
      for (let i = 0; i <= leaving.length - MAX_LEAVING; i += 1) leaving[i].remove();
      flyOut(card, action, dx, dy);
    }
    if (action === 'favorite') {
      const {saved} = this.#session.favoriteAndKeep();
      this.#announce(`${item.name} is a favourite, and kept`);
      saved.then((done) => {
        if (!done) this.#announce(`The favourite mark of ${item.name} could not be saved`);
      });
      return true;
    }
    this.#session.decide(action);
    this.#announce(action === 'junk' ? `${item.name} put in the junk bag` : `${item.name} kept`);
    return true;
  }

  // A favourite goes in the bag only once the person says so; asked once per item.
  async #askJunkFavorite(item) {
    if (this.#asking) return;
    this.#asking = true;
    const answer = await askJunkFavourite(item.name);
    this.#asking = false;
    if (!answer) {
      this.#announce(`${item.name} stays`);
      return;
    }
    this.#junkAllowed.add(item.uri);
    if (this.#session.current() === item) this.act('junk');
  }

  clearFavorite() {
    const item = this.#session.current();
    if (item) this.#favorite(item, false);
  }

  async #favorite(item, value) {
    const done = await this.#session.setFavorite(value);
    if (done === null) {
      if (value) this.#announce(`${item.name} is already a favourite`);
      return;
    }
    if (!done)
      this.#announce(`The favourite mark of ${item.name} could not be saved`);
    else
      this.#announce(value ? `${item.name} is a favourite` : `${item.name} is no longer a favourite`);
  }

  // Returns whether there was a step to take back; the step itself may wait for its item.
  undo() {
    if (!this.#session.canUndo) return false;
    this.#undo();
    return true;
  }

  async #undo() {
    this.#undoing = true;
    const undone = await this.#session.undo().finally(() => {
      this.#undoing = false;
    });
    if (undone?.action === 'favorite' && !undone.keep) {
      this.#announce(`Undone: ${undone.item.name} ${
          undone.previous ? 'is a favourite again' : 'is no longer a favourite'}`);
    } else if (undone?.action === 'bag') {
      this.#announce(`Undone: ${plural(undone.uris.length, 'item', 'items')} taken out of the ` +
          'junk bag');
    } else if (undone) {
      this.#announce(`Undone: ${undone.item.name} is back`);
    }
  }

  redo() {
    if (!this.#session.canRedo) return false;
    this.#redo();
    return true;
  }

  async #redo() {
    const redone = await this.#session.redo();
    if (redone?.action === 'favorite' && redone.keep) {
      this.#announce(`Redone: ${redone.item.name} is a favourite, and kept`);
    } else if (redone?.action === 'favorite') {
      this.#announce(`Redone: ${redone.item.name} ${
          redone.value ? 'is a favourite' : 'is no longer a favourite'}`);
    } else if (redone?.action === 'bag') {
      this.#announce(`Redone: ${plural(redone.uris.length, 'item', 'items')} put in the junk bag`);
    } else if (redone) {
      this.#announce(`Redone: ${redone.item.name} ${
          redone.action === 'junk' ? 'put in the junk bag' : 'kept'}`);
    }
  }

  // reason: what changed (a session event), or nothing for a full redraw.
  render(reason) {
    const session = this.#session;
    const current = session.current();
    const deck = current ? [current, ...session.upcoming(DECK - 1)] : [];
    this.#renderDeck(deck);
    this.#renderMeta(current);
    const counts = session.counts();
    this.#renderCount(counts);
    this.#renderIndexing();
    this.#renderEmpty(current, counts);
    if (!SWIPE_REASONS.has(reason)) this.#renderFilters();
    this.#renderFilterCounts(counts);
    const ui = this.#ui;
    for (const control of [ui.junk, ui.keep, ui.favorite]) control.disabled = !current;
    ui.undo.disabled = !session.canUndo;
    ui.favorite.setAttribute('aria-pressed', String(Boolean(current?.favorite)));
    ui.unfavorite.hidden = !current?.favorite;
    this.#preload(session.upcoming(DECK - 1 + PRELOAD).slice(DECK - 1));
    prefetchVideos([current, ...session.upcoming(DECK - 1 + PRELOAD)]);
    // Ahead of the swipes, as far as the thumbnails go; answered while the person sorts.
    requestFiles([current, ...session.upcoming(DECK - 1 + PRELOAD)].filter(Boolean).map(
        (item) => item.uri));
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
    card.append(el('span', 'star glyph glyph-star'));
    if (item.type === 'video') this.#addVideoControls(card, item);
    addBadges(card, item);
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
      // A tap on the picture of a video plays or pauses it; buttons handle their own taps.
      onTap: (target) => {
        if (item.type !== 'video' || target.closest('button, .player-track')) return;
        this.#playerFor(card, item).start(card.querySelector('img.photo')?.src || '');
      },
    });
    return card;
  }

  #playerFor(card, item) {
    let player = this.#players.get(card);
    if (!player) {
      player = new VideoPlayer(card, item);
      this.#players.set(card, player);
    }
    return player;
  }

  #loadThumbnail(card, item, size) {
    const image = card.querySelector('img.photo');
    thumbnailUrl(item.uri, size, {urgent: true}).then((url) => {
      if (!url) {
        if (!image.getAttribute('src')) showNoPreview(card, card.querySelector('.frame'), item);
        return;
      }
      image.onload = () => card.classList.add('loaded');
      image.src = url;
    });
  }

  #addVideoControls(card, item) {
    card.classList.add('video');
    card.dataset.video = 'idle';
    const duration = el('span', 'duration', formatDuration(item.duration));
    duration.prepend(el('span', 'glyph glyph-play'));
    card.append(duration);
    const play = button('play', '', () => {
      play.remove();
      card.querySelector('.duration')?.remove();  // the player shows the time itself
      this.#playerFor(card, item).start(card.querySelector('img.photo')?.src || '');
    });
    play.setAttribute('aria-label', `Play ${item.name}`);
    play.append(el('span', 'play-icon'));
    card.append(play);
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
    const text = meta.querySelector('.meta-text');
    text.replaceChildren();
    if (!item) return;
    const name = el('p', 'meta-name', item.name || 'Untitled');
    if (item.favorite) name.prepend(el('span', 'meta-star glyph glyph-star'));
    const details = el('p', 'meta-details');
    const files = fileCount(item);
    const size = formatBytes(totalBytes(item));
    const parts =
        [formatDate(item.taken), files > 1 ? `${size} in ${plural(files, 'file', 'files')}` : size];
    if (item.type === 'video') parts.push(`video ${formatDuration(item.duration)}`);
    details.append(el('span', 'chip chip-static', labelName(this.#session.sourceOf(item))), ` ${parts.join(' · ')}`);
    if (this.#session.settings.order === 'month')
      text.append(el('h2', 'meta-month', formatMonth(item.taken)));
    text.append(name, details);
  }

  // While the catalog reads the folder for the first time: how far it has come; what is read
  // so far can be sorted meanwhile.
  #renderIndexing() {
    const line = this.#ui.indexing;
    const indexing = this.#session.indexing;
    line.hidden = !indexing;
    line.textContent = indexing ?
        `Indexing… ${formatCount(indexing.done)} of about ${formatCount(indexing.estimate)}` :
        '';
  }

  #renderCount({shown, left}) {
    // The catalog's counts come after the first card.
    this.#ui.count.textContent = !this.#session.countsKnown ? '' : shown === 0 ?
        'Nothing shown' :
        `${formatCount(left)} left to sort of ${plural(shown, 'item', 'items')} shown`;
  }

  #renderEmpty(current, {shown, bySource, byKind}) {
    const session = this.#session;
    const empty = this.#ui.empty;
    // The first page of a new order, or the next one, is on its way: nothing to say yet.
    empty.hidden =
        Boolean(current) || session.loading || !session.exhausted || !session.countsKnown;
    if (empty.hidden) return;
    const title = empty.querySelector('h2');
    const text = empty.querySelector('p');
    const {anySource, anyKind} = session.selection();
    empty.dataset.reason = 'sorted';
    if (session.total === 0 && session.indexing) {
      empty.dataset.reason = 'indexing';
      title.textContent = 'Reading your photo folder';
      text.textContent = 'The first photos show here as soon as they are read.';
    } else if (session.total === 0 && session.limited) {
      empty.dataset.reason = 'empty';
      title.textContent = 'No photos or videos are shared';
      text.textContent = 'With limited access DedoDurur sees only the albums you allowed, and ' +
          'none of them has any. Choose more albums with the link above.';
    } else if (session.total === 0) {
      empty.dataset.reason = 'empty';
      title.textContent = 'No photos or videos found';
      text.textContent = 'The photo folder is empty. Add pictures to it and reload this page.';
    } else if (!anySource || !anyKind) {
      empty.dataset.reason = 'nothing-selected';
      title.textContent = 'Nothing is selected';
      text.textContent = !anySource && !anyKind ? 'Choose at least one source and one kind above.' :
          !anySource                            ? 'Choose at least one source above.' :
                                                  'Choose photos, videos or both above.';
    } else if (shown === 0) {
      empty.dataset.reason = 'no-match';
      title.textContent = 'Nothing matches';
      text.textContent = 'The sources chosen hold none of the kinds chosen. Choose more above.';
    } else {
      title.textContent = 'All sorted';
      const hidden = hiddenByToggles(session, bySource, byKind);
      const bag = session.bag.size > 0 ?
          `${plural(session.bag.size, 'item is', 'items are')} in the junk bag. ` +
              'Review them, then delete.' :
          '';
      text.textContent =
          hidden ? `${hidden} ${bag}`.trim() : bag || 'Everything shown here has been sorted.';
    }
    empty.querySelector('a').hidden = session.bag.size === 0 || empty.dataset.reason !== 'sorted';
  }

  // Two groups: where items come from, and what they are. An item shows when both its source
  // and its kind are chosen. Each toggle counts what is left to sort under it.
  #renderFilters() {
    const session = this.#session;
    const sources = session.labels().filter(({count}) => count > 0).map(({label}) => {
      const chip = button('chip', '', () => {
        const excluded = new Set(session.settings.excludedLabels);
        if (session.sourceShown(label))
          excluded.add(label);
        else
          excluded.delete(label);
        session.saveSettings({excludedLabels: [...excluded]});
      });
      chip.dataset.source = label;
      chip.append(chipText(labelName(label)));
      chip.setAttribute('aria-pressed', String(session.sourceShown(label)));
      return chip;
    });
    const kinds = KINDS.filter(({kind}) => session.kindTotal(kind) > 0)
                      .map(({kind, setting, name}) => {
                        const chip = button('chip', '', () => {
                          session.saveSettings({[setting]: !session.kindShown(kind)});
                        });
                        chip.dataset.kind = kind;
                        chip.append(chipText(name));
                        chip.setAttribute('aria-pressed', String(session.kindShown(kind)));
                        return chip;
                      });
    const focused = document.activeElement;
    const {filters, kinds: kindGroup} = this.#ui;
    const focusKey = focused?.dataset?.source ?? focused?.dataset?.kind;
    filters.replaceChildren(...sources);
    kindGroup.replaceChildren(...(kinds.length > 1 ? kinds : []));
    filters.closest('.filter-bar').hidden = sources.length + kinds.length === 0;
    if (focusKey !== undefined && filters.closest('.filter-bar').contains(focused) === false) {
      const again = [...sources, ...kinds].find(
          (chip) => (chip.dataset.source ?? chip.dataset.kind) === focusKey);
      again?.focus();
    }
  }

  #renderFilterCounts({bySource, byKind}) {
    for (const chip of this.#ui.filters.querySelectorAll('.chip')) {
      const left = bySource.get(chip.dataset.source) || 0;
      chip.querySelector('.chip-count').textContent = formatCount(left);
      chip.setAttribute(
          'aria-label', `${labelName(chip.dataset.source)}: ${formatCount(left)} left to sort`);
    }
    for (const chip of this.#ui.kinds.querySelectorAll('.chip')) {
      const left = byKind.get(chip.dataset.kind) || 0;
      chip.querySelector('.chip-count').textContent = formatCount(left);
      chip.setAttribute(
          'aria-label',
          `${chip.querySelector('.chip-name').textContent}: ${formatCount(left)} left to sort`);
    }
  }
}

// A toggle's words: its name and, after a space, what is left under it. Read as one line inside
// one box, so that the space is there on screen and in what a screen reader is told matches it
// ("Camera 12"); between two boxes of the button's flex row it would be dropped.
function chipText(name) {
  const text = el('span', 'chip-text');
  text.append(el('span', 'chip-name', name), ' ', el('span', 'chip-count'));
  return text;
}

// What the toggles keep from the screen, still to sort: "1,416 photos are hidden by the Photos
// toggle." Items hidden by both a source and a kind count under neither, as the toggles count.
function hiddenByToggles(session, bySource, byKind) {
  const parts = [];
  const kindWords = {image: ['photo is', 'photos are'], video: ['video is', 'videos are']};
  for (const {kind, name} of KINDS) {
    const left = byKind.get(kind) || 0;
    if (session.kindShown(kind) || left === 0) continue;
    parts.push(`${plural(left, ...kindWords[kind])} hidden by the ${name} toggle`);
  }
  for (const {label} of session.labels()) {
    const left = bySource.get(label) || 0;
    if (session.sourceShown(label) || left === 0) continue;
    parts.push(`${plural(left, 'item is', 'items are')} hidden by the ${labelName(label)} toggle`);
  }
  if (parts.length === 0) return '';
  const listed =
      parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} and ${parts.at(-1)}`;
  return `${listed.charAt(0).toUpperCase()}${listed.slice(1)}.`;
}

// What the asset holds beyond one picture, once its files are known; each badge once.
function addBadges(card, item) {
  const wanted = [];
  if (isLive(item) && !card.querySelector('.live-badge')) wanted.push(liveBadge(card, item));
  if (isRawPlusJpeg(item) && !card.querySelector('.raw-badge')) {
    const raw = el('span', 'asset-badge raw-badge', 'RAW+JPEG');
    raw.setAttribute('role', 'img');
    raw.setAttribute('aria-label', 'RAW and JPEG: this photo is kept in both, as two files');
    raw.title = 'Kept as RAW and as JPEG';
    wanted.push(raw);
  }
  if (wanted.length === 0) return;
  let badges = card.querySelector('.asset-badges');
  if (!badges) {
    badges = el('div', 'asset-badges');
    card.append(badges);
  }
  badges.append(...wanted);
}

// In place of a picture that could not be made; the plugin says when the file is at fault.
export function showNoPreview(host, frame, item) {
  host.classList.add('no-preview');
  if (!isDamaged(item.uri) || frame.querySelector('.damaged-note')) return;
  host.classList.add('damaged');
  const note = el('p', 'damaged-note');
  note.append(el('strong', '', 'No preview'), el('span', '', 'This file is damaged'));
  frame.append(note);
}

const monthFormat = new Intl.DateTimeFormat(undefined, {month: 'long', year: 'numeric'});

function formatMonth(ms) {
  return Number.isFinite(ms) && ms > 0 ? monthFormat.format(new Date(ms)) : 'Unknown date';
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
