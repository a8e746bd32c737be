// "Review similar": the analysis's groups of duplicates and of similar shots, and its blurry
// photos, one set at a time side by side. The person ticks what to keep; the rest go to the
// junk bag in one step that Undo takes back. While the analysis runs its progress shows, and
// the sets are fetched again when it ends.
import {button, el} from './dom.js';
import {plural} from './format.js';
import {thumbnailSize, thumbnailUrl} from './thumbnails.js';

const similarity = window.Bridge.plugins.Similarity;
const POLL_MS = 1500;
const BLURRY_PAGE = 8;
const TILE = 260;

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
  #poll = 0;
  #running = false;
  #ui = {};

  constructor(session, root, announce) {
    this.#session = session;
    this.#root = root;
    this.#announce = announce;
    this.#build();
  }

  #build() {
    const head = el('div', 'screen-head');
    const title = el('h1', '', 'Review similar');
    title.id = 'review-title';
    title.tabIndex = -1;
    head.append(title);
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
    const position = el('p', 'review-position');
    position.id = 'review-position';
    const help = el('p', 'muted small review-help');
    const tiles = el('div', 'review-tiles');
    tiles.id = 'review-tiles';
    tiles.setAttribute('role', 'group');
    const empty = el('div', 'empty review-empty');
    empty.hidden = true;
    const actions = el('div', 'row review-actions');
    const apply = button('primary', '', () => this.#apply());
    apply.id = 'review-apply';
    const skip = button('', 'Skip', () => this.#advance());
    skip.id = 'review-skip';
    const undo = button('', 'Undo', () => this.#takeBack());
    undo.id = 'review-undo';
    actions.append(apply, skip, undo);
    this.#root.append(head, modes, progress, position, help, tiles, empty, actions);
    Object.assign(this.#ui, {progress, position, help, tiles, empty, apply, skip, undo, title});
  }

  // Called whenever the screen opens.
  async render() {
    await this.#refreshStatus();
    await this.#load();
  }

  hide() {
    clearTimeout(this.#poll);
    this.#poll = 0;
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
      const uris = (answer.items || []).map((item) => item.uri).filter((uri) => this.#open(uri));
      this.#sets = [];
      for (let i = 0; i < uris.length; i += BLURRY_PAGE) {
        this.#sets.push({uris: uris.slice(i, i + BLURRY_PAGE), best: null, videos: 0});
      }
    } else {
      const answer = await ask('groups', {kind: this.#mode}, {groups: []});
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

  // Still in the library and not decided on in the junk bag.
  #open(uri) {
    return this.#session.byUri.has(uri) && !this.#session.bag.has(uri);
  }

  #show() {
    const set = this.#sets[this.#index];
    const {tiles, empty, position, help, apply, skip, undo} = this.#ui;
    undo.disabled = !this.#session.canUndo;
    tiles.replaceChildren();
    const blurry = this.#mode === 'blurry';
    if (!set) {
      position.textContent = '';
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
    help.textContent = blurry ? 'Tick the photos to keep; the others go to the junk bag.' :
                                'Tick what to keep; the suggested best is ticked for you.';
    tiles.setAttribute('aria-label', position.textContent);
    this.#keep = new Set(set.best && !blurry ? [set.best] : []);
    const size = thumbnailSize(TILE, TILE);
    for (const uri of set.uris) {
      const item = this.#session.byUri.get(uri);
      const tile = button('review-tile', '', () => this.#toggle(uri, tile));
      tile.dataset.uri = uri;
      const image = el('img');
      image.alt = item?.name || '';
      const caption = el('span', 'review-caption', item?.name || uri);
      tile.append(image, caption);
      if (uri === set.best && !blurry) {
        tile.classList.add('best');
        tile.append(el('span', 'review-badge', 'Suggested'));
      }
      this.#mark(uri, tile);
      tiles.append(tile);
      thumbnailUrl(uri, size).then((url) => {
        if (url) image.src = url;
      });
    }
    this.#label();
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
    tile.setAttribute('aria-pressed', String(keep));
    tile.classList.toggle('keep', keep);
    tile.title = keep ? 'Kept: tap to put in the junk bag' : 'Junk: tap to keep';
  }

  #label() {
    const set = this.#sets[this.#index];
    const junk = set ? set.uris.filter((uri) => !this.#keep.has(uri)).length : 0;
    this.#ui.apply.textContent =
        junk === 0 ? 'Keep all' : `Put ${countOf(junk, set)} in the junk bag`;
  }

  #apply() {
    const set = this.#sets[this.#index];
    if (!set) return;
    const junk = set.uris.filter((uri) => !this.#keep.has(uri));
    const added = this.#session.putInBag(
        junk, {mode: this.#mode, index: this.#index, videos: set.videos, members: set.members});
    this.#announce(`${countOf(added.length, set)} put in the junk bag`);
    this.#advance();
  }

  #advance() {
    if (this.#index < this.#sets.length) this.#index += 1;
    this.#show();
  }

  // Undo here is the app's one undo: the latest step, made here or on the sorting screen.
  async #takeBack() {
    const last = this.#session.undo();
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
