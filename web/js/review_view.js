// "Review similar": the analysis's groups of duplicates and of similar shots, and its blurry
// photos, one set at a time side by side, each member with what tells a copy from its original
// (folder, size, pixels, date) and a zoom to look closer. The person ticks what to keep; the
// rest go to the junk bag in one step that Undo takes back. While the analysis runs its
// progress shows, and the sets are fetched again when it ends.
import {button, el} from './dom.js';
import {formatBytes, formatCount, formatDate, plural} from './format.js';
import {itemsOf} from './library.js';
import {call, fileUrl} from './native.js';
import {thumbnailSize, thumbnailUrl} from './thumbnails.js';

const similarity = window.Bridge.plugins.Similarity;
const POLL_MS = 1500;
const BLURRY_PAGE = 8;
const TILE = 360;
// The zoom's picture when the file itself cannot be shown (a HEIC, a RAW) or is not there.
const ZOOM_FALLBACK = 2048;
// Below this a photo is too small to tell anything from: the tiles scroll instead.
const MIN_IMAGE = 96;
// What Chromium draws by itself; anything else is zoomed through a large thumbnail.
const SHOWN_AS_IS = new Set(['image/jpeg', 'image/png', 'image/webp', 'image/gif', 'image/avif']);

export const MODES = Object.freeze([
  {id: 'duplicates', label: 'Duplicates'},
  {id: 'similar', label: 'Similar'},
  {id: 'blurry', label: 'Blurry'},
]);

// A count of a set's members in the words for what they are: the groups' answer says how many
// of a group's members are videos (a group never mixes stills and videos today, but "items"
// keeps the words true if one does).
export function countOf(n, set) {
  const videos = set?.videos || 0;
  if (videos === 0) return plural(n, 'photo', 'photos');
  if (videos >= set.members) return plural(n, 'video', 'videos');
  return plural(n, 'item', 'items');
}

// Every file's size and the primary file's folder per asset, from the Library plugin; a program
// without it leaves the scan's size and no folder.
async function factsOf(uris) {
  const facts = new Map();
  if (uris.length === 0) return facts;
  try {
    const answer = await window.Bridge.plugins.Library.resources({uris});
    for (const item of Array.isArray(answer?.items) ? answer.items : []) {
      if (typeof item?.uri !== 'string') continue;
      const sizes = (Array.isArray(item.files) ? item.files : [])
                        .map((file) => Number(file?.size))
                        .filter((size) => Number.isFinite(size));
      facts.set(item.uri, {
        bytes: sizes.length > 0 ? sizes.reduce((sum, size) => sum + size, 0) : null,
        folder: typeof item.folder === 'string' ? item.folder : null,
      });
    }
  } catch (error) {
    console.warn('Library.resources:', error);
  }
  return facts;
}

async function ask(method, options, fallback) {
  try {
    return (await similarity[method](options)) ?? fallback;
  } catch (error) {
    console.warn(`Similarity.${method}:`, error);
    return fallback;
  }
}

export class ReviewView {
  #session;
  #root;
  #announce;
  #mode = 'duplicates';
  #sets = [];   // [{uris, best, videos, members}] still to review
  #index = 0;
  #keep = new Set();
  #facts = new Map();  // uri -> {bytes, folder}, from the Library plugin
  #items = new Map();  // uri -> item of the sets' members, asked for by URI
  #poll = 0;
  #running = false;
  #shown = 0;  // counts the sets shown, so that a late answer for an earlier one is dropped
  #ui = {};

  constructor(session, root, announce) {
    this.#session = session;
    this.#root = root;
    this.#announce = announce;
    this.#build();
    window.addEventListener('resize', () => {
      if (!this.#root.hidden) this.#fit();
    });
  }

  #build() {
    const head = el('div', 'screen-head review-head');
    const title = el('h1', '', 'Review similar');
    title.id = 'review-title';
    title.tabIndex = -1;
    const modes = el('div', 'review-modes');
    modes.setAttribute('role', 'group');
    modes.setAttribute('aria-label', 'What to review');
    this.#ui.modes = new Map();
    for (const mode of MODES) {
      const b = button('review-mode', mode.label, () => this.#switchTo(mode.id));
      b.dataset.mode = mode.id;
      modes.append(b);
      this.#ui.modes.set(mode.id, b);
    }
    const progress = el('p', 'review-progress muted');
    progress.id = 'review-progress';
    progress.setAttribute('role', 'status');
    const everyGroup =
        button('review-keep-best', 'Keep the best of every group', () => this.#keepBestOfAll());
    everyGroup.id = 'review-keep-best';
    head.append(title, modes, progress, everyGroup);
    // What the set is and what it frees stay in view while its members scroll under them.
    const bar = el('div', 'review-bar');
    const position = el('h2', 'review-position');
    position.id = 'review-position';
    position.tabIndex = -1;
    const frees = el('span', 'review-frees muted');
    frees.id = 'review-frees';
    const actions = el('div', 'row review-actions');
    const apply = button('primary', '', () => this.#apply());
    apply.id = 'review-apply';
    const skip = button('', 'Skip', () => this.#advance());
    skip.id = 'review-skip';
    const undo = button('', 'Undo', () => this.#takeBack());
    undo.id = 'review-undo';
    actions.append(apply, skip, undo);
    const where = el('div', 'review-where');
    where.append(position, frees);
    bar.append(where, actions);
    const help = el('p', 'muted small review-help');
    const tiles = el('div', 'review-tiles');
    tiles.id = 'review-tiles';
    tiles.setAttribute('role', 'group');
    const empty = el('div', 'empty review-empty');
    empty.hidden = true;
    const zoom = this.#buildZoom();
    const confirm = this.#buildConfirm();
    this.#root.append(head, bar, help, tiles, empty, zoom.dialog, confirm.dialog);
    Object.assign(this.#ui, {
      progress, position, frees, help, tiles, empty, apply, skip, undo, everyGroup, title, bar,
      zoom, confirm,
    });
  }

  // A member at full size: fitted first; a tap (or the button) shows it pixel for pixel, to be
  // panned by dragging or scrolling. Escape or Close returns to the set.
  #buildZoom() {
    const dialog = el('dialog', 'dialog review-zoom');
    dialog.id = 'review-zoom';
    dialog.setAttribute('aria-labelledby', 'review-zoom-name');
    const stage = el('div', 'review-zoom-stage');
    stage.tabIndex = 0;
    const image = el('img');
    image.alt = '';
    stage.append(image);
    const name = el('h2', 'review-zoom-name');
    name.id = 'review-zoom-name';
    const details = el('p', 'muted small review-zoom-details');
    const actual = button('', 'Actual size', () => this.#zoomTo(!stage.classList.contains('actual')));
    actual.id = 'review-zoom-actual';
    const close = button('primary', 'Close', () => dialog.close());
    close.id = 'review-zoom-close';
    const row = el('div', 'row end review-zoom-row');
    row.append(actual, close);
    dialog.append(stage, name, details, row);
    image.addEventListener('click', (event) => {
      if (!stage.dataset.dragged) this.#zoomTo(!stage.classList.contains('actual'), event);
    });
    // A mouse pans by dragging; touch scrolls the stage by itself.
    let drag = null;
    stage.addEventListener('pointerdown', (event) => {
      delete stage.dataset.dragged;
      if (event.pointerType !== 'mouse' || !stage.classList.contains('actual')) return;
      drag = {x: event.clientX, y: event.clientY, left: stage.scrollLeft, top: stage.scrollTop};
    });
    stage.addEventListener('pointermove', (event) => {
      if (!drag) return;
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (Math.abs(dx) + Math.abs(dy) > 4) stage.dataset.dragged = 'true';
      stage.scrollLeft = drag.left - dx;
      stage.scrollTop = drag.top - dy;
    });
    const stop = () => {
      drag = null;
    };
    stage.addEventListener('pointerup', stop);
    stage.addEventListener('pointercancel', stop);
    dialog.addEventListener('close', () => {
      image.removeAttribute('src');
      delete dialog.dataset.uri;
    });
    return {dialog, stage, image, name, details, actual};
  }

  #buildConfirm() {
    const dialog = el('dialog', 'dialog review-confirm');
    dialog.id = 'review-confirm';
    dialog.setAttribute('aria-labelledby', 'review-confirm-title');
    const form = el('form');
    form.method = 'dialog';
    const title = el('h2', '', 'Keep the best of every group?');
    title.id = 'review-confirm-title';
    const text = el('p', 'review-confirm-text');
    const list = el('ul', 'confirm-list review-confirm-list');
    const row = el('div', 'row end');
    const cancel = el('button', '', 'Cancel');
    cancel.value = 'cancel';
    cancel.autofocus = true;
    const go = el('button', 'primary', 'Put them in the junk bag');
    go.value = 'apply';
    go.id = 'review-confirm-apply';
    row.append(cancel, go);
    form.append(title, text, list, row);
    dialog.append(form);
    return {dialog, text, list};
  }

  // Called whenever the screen opens.
  async render() {
    await this.#refreshStatus();
    await this.#load();
  }

  hide() {
    clearTimeout(this.#poll);
    this.#poll = 0;
    if (this.#ui.zoom.dialog.open) this.#ui.zoom.dialog.close();
  }

  async #refreshStatus() {
    const status = await ask('status', {}, {analysed: 0, total: 0, running: false});
    const wasRunning = this.#running;
    this.#running = Boolean(status.running);
    const {progress} = this.#ui;
    if (this.#running) {
      progress.textContent = `Analysing your photos… ${status.analysed} of ${status.total}`;
    } else {
      progress.textContent = status.total > 0 ?
          `${plural(status.total, 'photo', 'photos')} analysed` :
          'Nothing analysed yet';
    }
    progress.dataset.running = String(this.#running);
    clearTimeout(this.#poll);
    this.#poll = 0;
    if (this.#running && !this.#root.hidden) {
      this.#poll = setTimeout(() => this.#refreshStatus(), POLL_MS);
    } else if (wasRunning && !this.#root.hidden) {
      // The analysis has just ended: its new sets come in.
      this.#load();
    }
  }

  async #switchTo(mode) {
    if (mode === this.#mode) return;
    this.#mode = mode;
    await this.#load();
  }

  async #load() {
    for (const [id, b] of this.#ui.modes) b.setAttribute('aria-pressed', String(id === this.#mode));
    if (this.#mode === 'blurry') {
      const answer = await ask('blurry', {}, {items: []});
      await this.#resolve((answer.items || []).map((item) => item.uri));
      const uris = (answer.items || []).map((item) => item.uri).filter((uri) => this.#open(uri));
      this.#sets = [];
      for (let i = 0; i < uris.length; i += BLURRY_PAGE) {
        this.#sets.push({uris: uris.slice(i, i + BLURRY_PAGE), best: null, videos: 0});
      }
    } else {
      const answer = await ask('groups', {kind: this.#mode}, {groups: []});
      await this.#resolve((answer.groups || []).flatMap((group) => group.uris || []));
      this.#sets = (answer.groups || [])
          .map((group) => ({
                 uris: group.uris.filter((uri) => this.#open(uri)),
                 best: group.best,
                 videos: group.videos || 0,
                 members: group.uris.length,
               }))
          .filter((group) => group.uris.length >= 2);
    }
    this.#index = 0;
    this.#show();
  }

  // The items of the sets' members, from the library: those it no longer shows are left out.
  async #resolve(uris) {
    const items = await itemsOf(uris);
    this.#items = new Map((items || []).map((item) => [item.uri, item]));
  }

  // Still in the library and not decided on in the junk bag.
  #open(uri) {
    return this.#items.has(uri) && !this.#session.bag.has(uri);
  }

  #bytesOf(uri) {
    const known = this.#facts.get(uri)?.bytes;
    const item = this.#items.get(uri);
    return known ?? (Number(item?.bytes ?? item?.size) || 0);
  }

  async #learn(uris) {
    const missing = uris.filter((uri) => !this.#facts.has(uri));
    for (const [uri, facts] of await factsOf(missing)) this.#facts.set(uri, facts);
  }

  #show() {
    const set = this.#sets[this.#index];
    const {tiles, empty, position, frees, help, apply, skip, undo, everyGroup} = this.#ui;
    const shown = ++this.#shown;
    undo.disabled = !this.#session.canUndo;
    everyGroup.hidden = this.#mode !== 'duplicates' || !set;
    tiles.replaceChildren();
    // Each set opens at its top, its heading in view, whatever the last one was scrolled to.
    this.#root.scrollTop = 0;
    const blurry = this.#mode === 'blurry';
    if (!set) {
      position.textContent = '';
      frees.textContent = '';
      help.textContent = '';
      empty.hidden = false;
      empty.replaceChildren(el('h2', '', blurry ? 'No blurry photos' : 'No groups to review'),
          el('p', '', this.#running ? 'More may turn up while the analysis runs.' :
                                      'Everything here has been reviewed.'));
      apply.hidden = skip.hidden = true;
      return;
    }
    empty.hidden = true;
    apply.hidden = skip.hidden = false;
    const noun = blurry ? 'Page' : 'Group';
    position.textContent = `${noun} ${this.#index + 1} of ${this.#sets.length}`;
    help.textContent = blurry ? 'Tick the photos to keep; the others go to the junk bag. ' +
            'Tap a photo to look closer.' :
                                'Tick what to keep; the suggested best is ticked for you. ' +
            'Tap a photo to look closer.';
    tiles.setAttribute('aria-label', position.textContent);
    tiles.dataset.count = String(set.uris.length);
    this.#keep = new Set(set.best && !blurry ? [set.best] : []);
    const size = thumbnailSize(TILE, TILE);
    for (const uri of set.uris) tiles.append(this.#tile(set, uri, size, blurry));
    this.#label();
    this.#fit();
    this.#learn(set.uris).then(() => {
      if (shown !== this.#shown) return;
      for (const tile of tiles.children) this.#describe(tile, tile.dataset.uri);
      this.#label();
      this.#fit();
    });
  }

  #tile(set, uri, size, blurry) {
    const item = this.#items.get(uri);
    const name = item?.name || uri;
    const tile = el('div', 'review-tile');
    tile.dataset.uri = uri;
    tile.setAttribute('role', 'group');
    tile.setAttribute('aria-label', name);
    const look = button('review-look', '', () => this.#zoom(uri, image));
    look.setAttribute('aria-label', `Look closer at ${name}`);
    const image = el('img');
    image.alt = '';
    const w = Number(item?.width) || 0;
    const h = Number(item?.height) || 0;
    if (w > 0 && h > 0) image.style.aspectRatio = `${w} / ${h}`;
    look.append(image);
    const keep = button('review-keep', 'Keep', () => this.#toggle(uri, tile));
    const caption = el('div', 'review-caption');
    if (uri === set.best && !blurry) {
      tile.classList.add('best');
      look.append(el('span', 'review-badge', 'Suggested'));
      look.setAttribute('aria-label', `Look closer at ${name}, the suggested best`);
    }
    caption.append(el('span', 'review-name', name), el('span', 'review-folder'),
        el('span', 'review-facts'), el('span', 'review-date', formatDate(item?.taken)));
    tile.append(look, keep, caption);
    this.#describe(tile, uri);
    this.#mark(uri, tile);
    thumbnailUrl(uri, size).then((url) => {
      if (url) image.src = url;
    });
    return tile;
  }

  #describe(tile, uri) {
    const item = this.#items.get(uri);
    const folder = this.#facts.get(uri)?.folder;
    const folderLine = tile.querySelector('.review-folder');
    folderLine.textContent = folder === null || folder === undefined ? '' : `${folder || '/'}`;
    folderLine.hidden = !folderLine.textContent;
    const parts = [formatBytes(this.#bytesOf(uri))];
    const w = Number(item?.width) || 0;
    const h = Number(item?.height) || 0;
    if (w > 0 && h > 0) parts.push(`${formatCount(w)} × ${formatCount(h)}`);
    // On a narrow tile the facts wrap between themselves, never inside one.
    tile.querySelector('.review-facts').textContent =
        parts.map((part) => part.replaceAll(' ', '\u00a0')).join(' · ');
  }

  // The photos as large as the screen lets one row of them be, so that a pair and its buttons
  // are seen whole without scrolling; larger sets scroll under the bar.
  #fit() {
    const {tiles} = this.#ui;
    const first = tiles.firstElementChild;
    if (!first) return;
    const screen = this.#root.getBoundingClientRect();
    const top = tiles.getBoundingClientRect().top - screen.top + this.#root.scrollTop;
    const image = first.querySelector('img');
    const chrome = first.getBoundingClientRect().height - image.getBoundingClientRect().height;
    const style = getComputedStyle(this.#root);
    const bottom = parseFloat(style.paddingBottom) || 0;
    const room = this.#root.clientHeight - top - chrome - bottom - 2;
    tiles.style.setProperty('--review-image-max', `${Math.max(MIN_IMAGE, Math.floor(room))}px`);
  }

  #toggle(uri, tile) {
    if (this.#keep.has(uri))
      this.#keep.delete(uri);
    else
      this.#keep.add(uri);
    this.#mark(uri, tile);
    this.#label();
  }

  #mark(uri, tile) {
    const keep = this.#keep.has(uri);
    const toggle = tile.querySelector('.review-keep');
    toggle.setAttribute('aria-pressed', String(keep));
    toggle.title = keep ? 'Kept: tap to put in the junk bag' : 'Junk: tap to keep';
    tile.classList.toggle('keep', keep);
  }

  #label() {
    const set = this.#sets[this.#index];
    const junk = set ? set.uris.filter((uri) => !this.#keep.has(uri)) : [];
    this.#ui.apply.textContent =
        junk.length === 0 ? 'Keep all' : `Put ${countOf(junk.length, set)} in the junk bag`;
    const bytes = junk.reduce((sum, uri) => sum + this.#bytesOf(uri), 0);
    this.#ui.frees.textContent = set ? `frees ${formatBytes(bytes)}` : '';
  }

  #apply() {
    const set = this.#sets[this.#index];
    if (!set) return;
    const junk = set.uris.filter((uri) => !this.#keep.has(uri));
    const added = this.#session.putInBag(
        junk, {mode: this.#mode, index: this.#index, videos: set.videos, members: set.members},
        this.#members(junk));
    this.#announce(`${countOf(added.length, set)} put in the junk bag`);
    this.#advance();
  }

  #members(uris) {
    return uris.map((uri) => this.#items.get(uri)).filter(Boolean);
  }

  #advance() {
    if (this.#index < this.#sets.length) this.#index += 1;
    this.#show();
    this.#ui.position.focus({preventScroll: true});
  }

  async #zoom(uri, thumbnail) {
    const {dialog, stage, image, name, details} = this.#ui.zoom;
    const item = this.#items.get(uri);
    dialog.dataset.uri = uri;
    name.textContent = item?.name || uri;
    const tile = thumbnail.closest('.review-tile');
    details.textContent = [...tile.querySelectorAll('.review-caption > span:not(.review-name)')]
                              .map((span) => span.textContent)
                              .filter(Boolean)
                              .join(' · ');
    image.alt = item?.name || '';
    delete image.dataset.full;
    if (thumbnail.src) image.src = thumbnail.src;
    this.#zoomTo(false);
    dialog.showModal();
    stage.focus();
    const full = await this.#fullUrl(item);
    if (dialog.dataset.uri !== uri || !dialog.open || !full) return;
    const loader = new Image();
    loader.onload = () => {
      if (dialog.dataset.uri !== uri) return;
      image.src = full;
      image.dataset.full = 'true';
    };
    loader.src = full;
  }

  // The file itself when the browser can draw it, else the largest thumbnail worth making.
  async #fullUrl(item) {
    if (!item) return '';
    if (item.type !== 'video' && SHOWN_AS_IS.has(item.mime)) {
      const answer = await call('mediaUrl', {uri: item.uri}, {path: ''});
      const url = fileUrl(answer.path);
      if (url) return url;
    }
    return thumbnailUrl(item.uri, {width: ZOOM_FALLBACK, height: ZOOM_FALLBACK}, {urgent: true});
  }

  // Fitted, or pixel for pixel around the point tapped (the middle without one).
  #zoomTo(actual, at) {
    const {stage, image, actual: toggle} = this.#ui.zoom;
    const box = image.getBoundingClientRect();
    const fx = at && box.width > 0 ? (at.clientX - box.left) / box.width : 0.5;
    const fy = at && box.height > 0 ? (at.clientY - box.top) / box.height : 0.5;
    stage.classList.toggle('actual', actual);
    toggle.textContent = actual ? 'Fit to screen' : 'Actual size';
    toggle.setAttribute('aria-pressed', String(actual));
    if (!actual) return;
    stage.scrollLeft = fx * image.offsetWidth - stage.clientWidth / 2;
    stage.scrollTop = fy * image.offsetHeight - stage.clientHeight / 2;
  }

  // Every group's suggested best kept and all the rest in the junk bag, as one step that one
  // Undo takes back, once the person has seen what goes.
  async #keepBestOfAll() {
    const groups = this.#sets
                       .map((set) => ({set, junk: set.uris.filter((u) => u !== set.best && this.#open(u))}))
                       .filter((group) => group.junk.length > 0);
    const junk = groups.flatMap((group) => group.junk);
    if (junk.length === 0) return;
    await this.#learn(groups.flatMap((group) => group.set.uris));
    const videos = junk.filter((uri) => this.#items.get(uri)?.type === 'video').length;
    const what = {videos, members: junk.length};
    const bytes = junk.reduce((sum, uri) => sum + this.#bytesOf(uri), 0);
    const {dialog, text, list} = this.#ui.confirm;
    text.textContent = `${countOf(junk.length, what)} from ${plural(groups.length, 'group', 'groups')} ` +
        `go to the junk bag, freeing ${formatBytes(bytes)}. The suggested best of each group stays.`;
    list.replaceChildren(...groups.map(({set, junk: going}) => {
      const best = this.#items.get(set.best)?.name || set.best;
      const freed = going.reduce((sum, uri) => sum + this.#bytesOf(uri), 0);
      return el('li', '', `${countOf(going.length, set)}, ${formatBytes(freed)}; keeps ${best}`);
    }));
    dialog.returnValue = '';
    dialog.showModal();
    const confirmed = await new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'apply'), {once: true});
    });
    if (!confirmed) return;
    const added = this.#session.putInBag(junk, {mode: this.#mode, index: 0, ...what},
                                         this.#members(junk));
    this.#announce(`${countOf(added.length, what)} put in the junk bag`);
    await this.#load();
  }

  // Undo here is the app's one undo: the latest step, made here or on the sorting screen.
  async #takeBack() {
    const last = await this.#session.undo();
    if (!last) return;
    if (last.action !== 'bag') {
      this.#announce(`Undone: ${last.item.name} is back to sort`);
      this.#show();
      return;
    }
    this.#announce(`${countOf(last.uris.length, last)} taken out of the junk bag`);
    if (MODES.some((mode) => mode.id === last.mode)) this.#mode = last.mode;
    await this.#load();
    // Back at the set the step came from, as far as it is still there.
    this.#index = Math.min(Number.isInteger(last.index) ? last.index : 0, this.#sets.length);
    this.#show();
  }
}
