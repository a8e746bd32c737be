// The library as the person sorts it: every scanned item, the junk bag, the kept list, the
// settings, and the queue of items still to sort. Every change is saved as it happens.
import {call} from './native.js';
import {Outbox} from './outbox.js';

export const DEFAULT_SETTINGS = Object.freeze({excludedLabels: [], videos: true});
// The plugin's own labels; others found in a scan are added after them.
const KNOWN_LABELS = ['Camera/', 'Screenshots/', 'WhatsApp/', 'Telegram/'];
const INSPECT_CHUNK = 500;

export class Session {
  items = [];
  byUri = new Map();
  bag = new Set();
  kept = new Set();
  settings = {...DEFAULT_SETTINGS};
  queue = [];
  position = 0;
  limited = false;  // access to some albums only
  outbox = new Outbox();
  #undo = [];
  #listeners = new Set();
  #queueStale = false;

  onChange(listener) {
    this.#listeners.add(listener);
  }

  #emit(reason) {
    for (const listener of this.#listeners) listener(reason);
  }

  async load() {
    const [scan, bag, kept, stored] = await Promise.all([
      call('scan', {}, {items: []}),
      call('getBag', {}, {keys: []}),
      call('getKept', {}, {keys: []}),
      call('getSettings', {}, {}),
    ]);
    this.items = (Array.isArray(scan.items) ? scan.items : []).slice();
    // Stable, so equal dates keep the scan's order.
    this.items.sort((a, b) => (a.taken || 0) - (b.taken || 0));
    this.byUri = new Map(this.items.map((item) => [item.uri, item]));
    this.bag = new Set(bag.keys || []);
    this.kept = new Set(kept.keys || []);
    this.settings = normalizeSettings(stored.settings);
    this.rebuildQueue();
  }

  // Keys whose files are gone (deleted elsewhere, or by an earlier run) are dropped quietly.
  async dropStaleKeys() {
    const keys = [...new Set([...this.bag, ...this.kept])];
    const gone = [];
    for (let i = 0; i < keys.length; i += INSPECT_CHUNK) {
      const uris = keys.slice(i, i + INSPECT_CHUNK);
      const answer = await call('inspect', {uris}, {items: []});
      for (const entry of answer.items || [])
        if (entry.exists === false) gone.push(entry.uri);
    }
    if (gone.length === 0) return 0;
    const goneBag = gone.filter((uri) => this.bag.delete(uri));
    const goneKept = gone.filter((uri) => this.kept.delete(uri));
    if (goneBag.length > 0) this.#saveBag();
    if (goneKept.length > 0) this.outbox.post('updateKept', {remove: goneKept});
    this.#emit('stale');
    return gone.length;
  }

  labels() {
    const counts = new Map(KNOWN_LABELS.map((label) => [label, 0]));
    for (const item of this.items) counts.set(item.path, (counts.get(item.path) || 0) + 1);
    return [...counts].map(([label, count]) => ({label, count}));
  }

  isShown(item) {
    if (item.type === 'video' && !this.settings.videos) return false;
    return !this.settings.excludedLabels.includes(item.path);
  }

  rebuildQueue() {
    this.queue = this.items.filter(
        (item) => this.isShown(item) && !this.bag.has(item.uri) && !this.kept.has(item.uri));
    this.position = 0;
    this.#undo = [];
    this.#queueStale = false;
    this.#emit('queue');
  }

  // Items taken out of the bag go back into the queue the next time sorting resumes.
  refreshQueueIfStale() {
    if (this.#queueStale) this.rebuildQueue();
  }

  current() {
    return this.queue[this.position] || null;
  }

  upcoming(count) {
    return this.queue.slice(this.position + 1, this.position + 1 + count);
  }

  get remaining() {
    return this.queue.length - this.position;
  }

  get canUndo() {
    return this.#undo.length > 0;
  }

  // action: "junk" or "keep".
  decide(action) {
    const item = this.current();
    if (!item) return null;
    if (action === 'junk') {
      this.bag.add(item.uri);
      this.#saveBag();
    } else {
      this.kept.add(item.uri);
      this.outbox.post('updateKept', {add: [item.uri]});
    }
    this.outbox.post('addStats', {swipes: 1, kept: action === 'keep' ? 1 : 0});
    this.#undo.push({item, action, position: this.position});
    this.position += 1;
    this.#emit('decide');
    return item;
  }

  undo() {
    const last = this.#undo.pop();
    if (!last) return null;
    if (last.action === 'junk') {
      this.bag.delete(last.item.uri);
      this.#saveBag();
    } else {
      this.kept.delete(last.item.uri);
      this.outbox.post('updateKept', {remove: [last.item.uri]});
    }
    this.outbox.post('addStats', {swipes: -1, kept: last.action === 'keep' ? -1 : 0});
    this.position = last.position;
    this.#emit('undo');
    return last;
  }

  async toggleFavorite(item) {
    const value = !item.favorite;
    await call('setFavorite', {uris: [item.uri], value}, {ok: false});
    const answer = await call('isFavorite', {uri: item.uri}, {favorite: item.favorite});
    item.favorite = Boolean(answer.favorite);
    this.#emit('favorite');
    return item.favorite;
  }

  bagItems() {
    return this.items.filter((item) => this.bag.has(item.uri));
  }

  takeOut(uri) {
    if (!this.bag.delete(uri)) return;
    this.#saveBag();
    this.#queueStale = true;
    this.#emit('bag');
  }

  // Moves the bag's items to the trash. Which files went is asked afterwards rather than taken
  // from the count: a partial removal does not say which ones failed.
  async deleteBag() {
    const doomed = this.bagItems();
    const uris = doomed.map((item) => item.uri);
    await this.outbox.idle();
    const answer = await call('remove', {uris}, {ok: false, done: 0});
    const check = await call('inspect', {uris}, {items: []});
    const goneUris = new Set(
        (check.items || []).filter((entry) => entry.exists === false).map((entry) => entry.uri));
    const gone = doomed.filter((item) => goneUris.has(item.uri));
    const bytes = gone.reduce((sum, item) => sum + (item.size || 0), 0);
    for (const item of gone) {
      this.bag.delete(item.uri);
      this.byUri.delete(item.uri);
    }
    this.items = this.items.filter((item) => !goneUris.has(item.uri));
    this.#saveBag();
    if (gone.length > 0)
      this.outbox.post('addStats', {removedFiles: gone.length, removedBytes: bytes});
    await this.outbox.idle();
    this.#emit('deleted');
    return {removed: gone.length, bytes, failed: doomed.length - gone.length, ok: answer.ok};
  }

  async saveSettings(changes) {
    this.settings = normalizeSettings({...this.settings, ...changes});
    this.rebuildQueue();
    this.outbox.post('setSettings', {settings: this.settings}, {coalesce: true});
  }

  // Several items into the bag, or back out, as one change (the review's one undoable step).
  putInBag(uris) {
    const added = uris.filter((uri) => !this.bag.has(uri));
    if (added.length === 0) return added;
    for (const uri of added) this.bag.add(uri);
    this.#saveBag();
    this.#queueStale = true;
    this.#emit('bag');
    return added;
  }

  takeOutOfBag(uris) {
    const removed = uris.filter((uri) => this.bag.delete(uri));
    if (removed.length === 0) return;
    this.#saveBag();
    this.#queueStale = true;
    this.#emit('bag');
  }

  #saveBag() {
    this.outbox.post('setBag', {keys: [...this.bag]}, {coalesce: true});
  }
}

function normalizeSettings(stored) {
  const settings = {...DEFAULT_SETTINGS};
  if (stored && typeof stored === 'object') {
    if (Array.isArray(stored.excludedLabels))
      settings.excludedLabels = stored.excludedLabels.filter((l) => typeof l === 'string');
    if (typeof stored.videos === 'boolean') settings.videos = stored.videos;
  }
  return settings;
}
