// The library as the person sorts it: every scanned item, the junk bag, the kept list, the
// settings, and the queue of items still to sort. Every change is saved as it happens.
import {folderOf, onFilesKnown, requestFiles, totalBytes} from './asset_files.js';
import {call} from './native.js';
import {BAG_CHANGE, Outbox, randomId} from './outbox.js';

export const DEFAULT_SETTINGS =
    Object.freeze({excludedLabels: [], videos: true, photos: true, order: 'oldest'});
export const ORDERS = Object.freeze([
  {order: 'oldest', name: 'Oldest first'},
  {order: 'newest', name: 'Newest first'},
  {order: 'largest', name: 'Largest first'},
  {order: 'month', name: 'By month'},
]);
export const KINDS = Object.freeze([
  {kind: 'image', setting: 'photos', name: 'Photos'},
  {kind: 'video', setting: 'videos', name: 'Videos'},
]);
// The plugin's own labels; others found in a scan are added after them.
const KNOWN_LABELS = ['Camera/', 'Screenshots/', 'WhatsApp/', 'Telegram/'];
// The top folders that hold a known source's files keep its label.
const KNOWN_FOLDERS = new Map([
  ['camera', 'Camera/'],
  ['dcim', 'Camera/'],
  ['screenshots', 'Screenshots/'],
  ['whatsapp', 'WhatsApp/'],
  ['telegram', 'Telegram/'],
]);
const INSPECT_CHUNK = 500;
// The steps undo and redo go through, kept beside the unsent writes so that a reload keeps them.
const HISTORY_KEY = 'dedodurur.history';
const HISTORY_LIMIT = 200;
const STEP_ACTIONS = new Set(['junk', 'keep', 'favorite', 'bag']);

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
  // Steps as {action: 'junk' | 'keep' | 'favorite' | 'bag', uri, value, previous, uris, mode,
  // index}: by URI, not by item, so that they mean the same after a reload.
  #history = {undo: [], redo: []};
  #listeners = new Set();
  #queueStale = false;
  #bagVersion = 0;
  #deleting = null;
  #sources = new Map();  // uri -> label, for the items whose folder is known

  constructor() {
    // Folders and sizes come after the scan: the sources and a largest-first queue follow.
    onFilesKnown((uris) => this.#learned(uris));
  }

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
    this.items.sort(byTaken);
    this.byUri = new Map(this.items.map((item) => [item.uri, item]));
    this.bag = new Set(bag.keys || []);
    this.kept = new Set(kept.keys || []);
    this.settings = normalizeSettings(stored.settings);
    this.#history = readHistory();
    this.#sources.clear();
    this.#learned(this.items.map((item) => item.uri), {quiet: true});
    this.rebuildQueue();
    requestFiles(this.items.map((item) => item.uri), {background: true});
  }

  // Where the item comes from: the source the scan recognised, else the top folder it is in.
  sourceOf(item) {
    return this.#sources.get(item.uri) ?? item.path;
  }

  // quiet: only the labels, for a queue about to be built anyway.
  #learned(uris, {quiet = false} = {}) {
    let moved = false;
    let hidden = false;
    for (const uri of uris) {
      const item = this.byUri.get(uri);
      const folder = item && folderOf(item);
      if (folder === undefined) continue;
      const label = labelFor(item.path, folder);
      if (label === this.sourceOf(item)) continue;
      const shown = this.isShown(item);
      this.#sources.set(uri, label);
      moved = true;
      if (this.isShown(item) !== shown) hidden = true;
    }
    if (quiet) return;
    if (hidden) {
      this.rebuildQueue();
      return;
    }
    if (this.settings.order === 'largest' && this.queue.length > this.position + 1) {
      // Only what lies ahead moves: the card on screen stays.
      const ahead = this.queue.slice(this.position + 1).sort(this.#comparator());
      this.queue.splice(this.position + 1, ahead.length, ...ahead);
      moved = true;
    }
    if (moved) this.#emit('sources');
  }

  #comparator() {
    switch (this.settings.order) {
      case 'newest':
        return (a, b) => byTaken(b, a);
      case 'largest':
        return (a, b) => totalBytes(b) - totalBytes(a) || byTaken(a, b);
      default:
        return byTaken;
    }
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
    if (goneBag.length > 0) this.#saveBag([], goneBag);
    if (goneKept.length > 0) this.outbox.post('updateKept', {remove: goneKept});
    this.#emit('stale');
    return gone.length;
  }

  // Reads the library again after it changed outside the page, and takes the changes in where
  // the person is: items that vanished leave the queue, the bag and the kept list; new ones join
  // the queue where the sort puts them, never before the card on screen. Decisions made
  // meanwhile stay. Resolves to what changed, or null when the program did not answer.
  async refreshFromLibrary() {
    // The bag's own deletion says what it removed; items it moves must not read as vanished.
    while (this.#deleting) await this.#deleting;
    const bagVersion = this.#bagVersion;
    const quiet = this.outbox.size === 0;
    const [scan, stored] = await Promise.all([call('scan', {}, null), call('getBag', {}, null)]);
    if (!scan || !Array.isArray(scan.items)) return null;
    while (this.#deleting) await this.#deleting;
    const fresh = new Map(scan.items.map((item) => [item.uri, item]));
    const vanished = this.items.filter((item) => !fresh.has(item.uri));
    const added = scan.items.filter((item) => !this.byUri.has(item.uri)).sort(byTaken);
    const gone = new Set(vanished.map((item) => item.uri));
    const current = this.current();

    // What another page put in the bag, when nothing of this page's is on its way there.
    if (stored && Array.isArray(stored.keys) && quiet && this.outbox.size === 0 &&
        bagVersion === this.#bagVersion) {
      const keys = new Set(stored.keys);
      if (keys.size !== this.bag.size || [...keys].some((uri) => !this.bag.has(uri))) {
        this.bag = keys;
        this.#queueStale = true;
      }
    }
    const bagGone = vanished.filter((item) => this.bag.has(item.uri));
    for (const item of bagGone) this.bag.delete(item.uri);
    if (bagGone.length > 0) this.#saveBag([], bagGone.map((item) => item.uri));
    const keptGone = vanished.filter((item) => this.kept.delete(item.uri)).map((item) => item.uri);
    if (keptGone.length > 0) this.outbox.post('updateKept', {remove: keptGone});

    this.#dropFromQueue(gone);
    this.items = this.items.filter((item) => !gone.has(item.uri));
    for (const item of added) {
      insertSorted(this.items, item);
      if (this.isShown(item) && !this.isSorted(item)) this.#addToQueue(item);
    }
    this.byUri = new Map(this.items.map((item) => [item.uri, item]));
    requestFiles(added.map((item) => item.uri), {background: true});
    if (vanished.length > 0 || added.length > 0 || bagGone.length > 0) this.#emit('library');
    return {
      vanished,
      added,
      bagGone,
      currentGone: current && gone.has(current.uri) ? current : null,
    };
  }

  // The queue without `gone`, the card on screen kept (or, if it went, the next one), and no
  // step left to undo or redo on an item that is no more.
  #dropFromQueue(gone) {
    this.#forgetSteps(gone);
    const before = [];
    let dropped = 0;
    for (const item of this.queue) {
      before.push(dropped);
      if (gone.has(item.uri)) dropped += 1;
    }
    if (dropped === 0) return;
    const shift = (position) => position - (before[position] ?? dropped);
    this.position = shift(this.position);
    this.queue = this.queue.filter((item) => !gone.has(item.uri));
  }

  #forgetSteps(gone) {
    for (const list of ['undo', 'redo']) {
      this.#history[list] = this.#history[list].flatMap((step) => {
        if (step.action !== 'bag') return gone.has(step.uri) ? [] : [step];
        const uris = step.uris.filter((uri) => !gone.has(uri));
        return uris.length > 0 ? [{...step, uris}] : [];
      });
    }
    this.#saveHistory();
  }

  // Where the sort puts `item`, but after the card on screen: what was passed stays passed.
  #addToQueue(item) {
    const compare = this.#comparator();
    let index = this.queue.findIndex((other) => compare(item, other) < 0);
    if (index < 0) index = this.queue.length;
    const first = this.position < this.queue.length ? this.position + 1 : this.position;
    this.queue.splice(Math.max(index, first), 0, item);
  }

  labels() {
    const counts = new Map(KNOWN_LABELS.map((label) => [label, 0]));
    for (const item of this.items) {
      const label = this.sourceOf(item);
      counts.set(label, (counts.get(label) || 0) + 1);
    }
    return [...counts].map(([label, count]) => ({label, count}));
  }

  sourceShown(label) {
    return !this.settings.excludedLabels.includes(label);
  }

  kindShown(kind) {
    return kind === 'video' ? this.settings.videos : this.settings.photos;
  }

  isShown(item) {
    return this.sourceShown(this.sourceOf(item)) && this.kindShown(kindOf(item));
  }

  isSorted(item) {
    return this.bag.has(item.uri) || this.kept.has(item.uri);
  }

  // The one count the screen shows: of the items the filters show, those left to sort; and for
  // each toggle, what is left to sort under it given the other group's choice.
  counts() {
    const bySource = new Map();
    const byKind = new Map();
    let shown = 0;
    let left = 0;
    for (const item of this.items) {
      const label = this.sourceOf(item);
      const source = this.sourceShown(label);
      const kind = this.kindShown(kindOf(item));
      const unsorted = !this.isSorted(item);
      if (source && kind) {
        shown += 1;
        if (unsorted) left += 1;
      }
      if (!unsorted) continue;
      if (kind) bySource.set(label, (bySource.get(label) || 0) + 1);
      if (source) byKind.set(kindOf(item), (byKind.get(kindOf(item)) || 0) + 1);
    }
    return {shown, left, bySource, byKind};
  }

  // What the filters choose: 'none' when a whole group is off, so that an empty screen can say
  // that nothing is selected rather than that all is sorted.
  selection() {
    const sources = this.labels().filter(({count}) => count > 0);
    const anySource = sources.some(({label}) => this.sourceShown(label));
    const kinds = KINDS.filter(({kind}) => this.items.some((item) => kindOf(item) === kind));
    const anyKind = kinds.some(({kind}) => this.kindShown(kind));
    return {anySource, anyKind};
  }

  rebuildQueue() {
    this.queue = this.items.filter(
        (item) => this.isShown(item) && !this.bag.has(item.uri) && !this.kept.has(item.uri));
    if (this.settings.order !== 'oldest' && this.settings.order !== 'month')
      this.queue.sort(this.#comparator());
    this.position = 0;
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

  get canUndo() {
    return this.#history.undo.length > 0;
  }

  get canRedo() {
    return this.#history.redo.length > 0;
  }

  // action: "junk" or "keep".
  decide(action) {
    const item = this.current();
    if (!item) return null;
    this.#sort(item, action);
    this.position += 1;
    this.#record({action, uri: item.uri});
    this.#emit('decide');
    return item;
  }

  // Junks or keeps an item of the queue other than the current one (from a list), as a step
  // undo takes back like a swipe. Returns the item, null when it is not waiting to be sorted.
  sortItem(uri, action) {
    const item = this.byUri.get(uri);
    const at = item ? this.queue.indexOf(item) : -1;
    if (at < this.position) return null;
    this.#sort(item, action);
    this.queue.splice(at, 1);
    this.#record({action, uri});
    this.#emit('decide');
    return item;
  }

  #sort(item, action) {
    if (action === 'junk') {
      this.bag.add(item.uri);
      this.#saveBag([item.uri], []);
    } else {
      this.kept.add(item.uri);
      this.outbox.post('updateKept', {add: [item.uri]});
    }
    this.#postStats({swipes: 1, kept: action === 'keep' ? 1 : 0});
  }

  #unsort(item, action) {
    if (action === 'junk') {
      this.bag.delete(item.uri);
      this.#saveBag([], [item.uri]);
    } else {
      this.kept.delete(item.uri);
      this.outbox.post('updateKept', {remove: [item.uri]});
    }
    this.#postStats({swipes: -1, kept: action === 'keep' ? -1 : 0});
  }

  // Up: the current item a favourite, and kept, as one step that undo takes back whole.
  // Returns the item (null with none); `saved` resolves to whether the library took the mark
  // (true at once for an item already a favourite).
  favoriteAndKeep() {
    const item = this.current();
    if (!item) return null;
    const previous = Boolean(item.favorite);
    const step = {action: 'favorite', uri: item.uri, value: true, previous, keep: true};
    this.#sort(item, 'keep');
    this.position += 1;
    this.#record(step);
    this.#emit('decide');
    const saved = previous ? Promise.resolve(true) : this.#writeFavorite(item, true, step);
    return {item, saved};
  }

  // Marks the current item a favourite (value true) or clears the mark; undo takes it back.
  // Resolves to whether the library took the change; null when there was nothing to change.
  async setFavorite(value) {
    const item = this.current();
    if (!item || Boolean(item.favorite) === value) return null;
    const step = {action: 'favorite', uri: item.uri, value, previous: Boolean(item.favorite)};
    this.#record(step);
    return this.#writeFavorite(item, value, step);
  }

  async #writeFavorite(item, value, step) {
    const previous = Boolean(item.favorite);
    item.favorite = value;
    this.#emit('favorite');
    const answer = await call('setFavorite', {uris: [item.uri], value}, {ok: false});
    if (answer.ok) return true;
    item.favorite = previous;
    // A mark the library refused leaves no step to take back or to make again.
    for (const steps of [this.#history.undo, this.#history.redo]) {
      const at = steps.indexOf(step);
      if (at >= 0) steps.splice(at, 1);
    }
    this.#saveHistory();
    this.#emit('favorite');
    return false;
  }

  // Takes back the latest step that still applies (one whose effect something else, such as
  // the junk bag screen, took back already is passed over). Returns the step with its item (or
  // the URIs it took out of the bag), null when there was none.
  undo() {
    const {undo, redo} = this.#history;
    return this.#walk(undo, redo, (step) => this.#revert(step), 'undo');
  }

  // Makes again the latest step undone, as far as it still applies.
  redo() {
    const {undo, redo} = this.#history;
    return this.#walk(redo, undo, (step) => this.#reapply(step), 'redo');
  }

  #walk(from, to, apply, reason) {
    while (from.length > 0) {
      const step = from.pop();
      const done = apply(step);
      if (!done) continue;
      to.push(step);
      this.#saveHistory();
      this.#emit(reason);
      return done;
    }
    this.#saveHistory();
    return null;
  }

  #revert(step) {
    const item = this.byUri.get(step.uri);
    if (step.action === 'bag') {
      const uris = step.uris.filter((uri) => this.bag.has(uri));
      if (uris.length === 0) return null;
      this.#takeOut(uris);
      return {...step, uris};
    }
    if (!item) return null;
    if (step.action === 'favorite' && step.keep) {
      if (!this.kept.has(item.uri)) return null;
      this.#unsort(item, 'keep');
      this.#bringBack(item);
      if (Boolean(item.favorite) !== step.previous) this.#writeFavorite(item, step.previous, step);
      return {...step, item};
    }
    if (step.action === 'favorite') {
      if (Boolean(item.favorite) !== step.value) return null;
      if (!this.isSorted(item)) this.#bringBack(item);
      this.#writeFavorite(item, step.previous, step);
      return {...step, item};
    }
    if (!(step.action === 'junk' ? this.bag : this.kept).has(item.uri)) return null;
    this.#unsort(item, step.action);
    this.#bringBack(item);
    return {...step, item};
  }

  #reapply(step) {
    const item = this.byUri.get(step.uri);
    if (step.action === 'bag') {
      const uris = this.#putIn(step.uris.filter((uri) => this.byUri.has(uri)));
      return uris.length === 0 ? null : {...step, uris};
    }
    if (!item) return null;
    if (step.action === 'favorite' && !step.keep) {
      if (Boolean(item.favorite) !== step.previous) return null;
      this.#writeFavorite(item, step.value, step);
      return {...step, item};
    }
    if (this.isSorted(item)) return null;
    if (step.keep && Boolean(item.favorite) !== step.value)
      this.#writeFavorite(item, step.value, step);
    this.#sort(item, step.keep ? 'keep' : step.action);
    const at = this.queue.indexOf(item);
    if (at === this.position)
      this.position += 1;
    else if (at > this.position)
      this.queue.splice(at, 1);
    return {...step, item};
  }

  // An item whose sorting was taken back is the current one again, whatever the filters.
  #bringBack(item) {
    const at = this.queue.indexOf(item);
    if (at >= 0) {
      this.queue.splice(at, 1);
      if (at < this.position) this.position -= 1;
    }
    this.queue.splice(this.position, 0, item);
  }

  #record(step) {
    const steps = this.#history.undo;
    steps.push(step);
    if (steps.length > HISTORY_LIMIT) steps.splice(0, steps.length - HISTORY_LIMIT);
    this.#history.redo = [];
    this.#saveHistory();
  }

  #saveHistory() {
    try {
      window.localStorage?.setItem(HISTORY_KEY, JSON.stringify(this.#history));
    } catch {
      // Without storage the steps are kept for this page only.
    }
  }

  #postStats(delta) {
    // The id lets the program count a delta sent twice (its answer lost) once.
    this.outbox.post('addStats', {...delta, id: randomId()});
  }

  bagItems() {
    return this.items.filter((item) => this.bag.has(item.uri));
  }

  takeOut(uri) {
    if (!this.bag.delete(uri)) return;
    this.#saveBag([], [uri]);
    this.#queueStale = true;
    this.#emit('bag');
  }

  // Moves the bag's items to the trash and says what became of each: moved, already gone from
  // the folder before (deleted elsewhere), or still there (failed, and kept in the bag). The
  // remove answer says how many, not which, so the library is asked before and after.
  async deleteBag() {
    let done;
    this.#deleting = new Promise((resolve) => {
      done = resolve;
    });
    try {
      return await this.#deleteBag();
    } finally {
      this.#deleting = null;
      done();
    }
  }

  async #deleteBag() {
    const doomed = this.bagItems();
    if (!(await this.outbox.settled())) return {unreachable: true};
    const before = await this.#existing(doomed);
    if (!before) return {unreachable: true};
    const present = doomed.filter((item) => before.has(item.uri));
    const alreadyGone = doomed.filter((item) => !before.has(item.uri));
    let answer = {ok: true, done: 0};
    let after = new Set();
    if (present.length > 0) {
      answer = await call('remove', {uris: present.map((item) => item.uri)}, null);
      if (!answer) return {unreachable: true};
      after = (await this.#existing(present)) || new Set(present.map((item) => item.uri));
    }
    const moved = present.filter((item) => !after.has(item.uri));
    const failed = present.filter((item) => after.has(item.uri));
    // Every file of an asset goes with it, so the space is theirs together.
    const bytes = moved.reduce((sum, item) => sum + totalBytes(item), 0);
    const goneUris = new Set([...moved, ...alreadyGone].map((item) => item.uri));
    for (const uri of goneUris) {
      this.bag.delete(uri);
      this.byUri.delete(uri);
    }
    this.items = this.items.filter((item) => !goneUris.has(item.uri));
    if (goneUris.size > 0) this.#saveBag([], [...goneUris]);
    if (moved.length > 0) this.#postStats({removedFiles: moved.length, removedBytes: bytes});
    await this.outbox.settled();
    this.#emit('deleted');
    return {moved, bytes, failed, alreadyGone, ok: Boolean(answer.ok)};
  }

  // The URIs of `items` that still name an asset; null when the program did not answer.
  async #existing(items) {
    const found = new Set();
    for (let i = 0; i < items.length; i += INSPECT_CHUNK) {
      const uris = items.slice(i, i + INSPECT_CHUNK).map((item) => item.uri);
      const answer = await call('inspect', {uris}, null);
      if (!answer) return null;
      for (const entry of answer.items || [])
        if (entry.exists !== false) found.add(entry.uri);
    }
    return found;
  }

  async saveSettings(changes) {
    this.settings = normalizeSettings({...this.settings, ...changes});
    this.rebuildQueue();
    this.outbox.post('setSettings', {settings: this.settings}, {coalesce: true});
  }

  // Several items into the bag, or back out, as one change: the review's one step, which
  // undo takes back; `where` ({mode, index}) is where in the review it was made.
  putInBag(uris, where = {}) {
    const added = this.#putIn(uris);
    if (added.length > 0) this.#record({action: 'bag', uris: added, ...where});
    return added;
  }

  #putIn(uris) {
    const added = uris.filter((uri) => !this.bag.has(uri));
    if (added.length === 0) return added;
    for (const uri of added) this.bag.add(uri);
    this.#saveBag(added, []);
    this.#queueStale = true;
    this.#emit('bag');
    return added;
  }

  takeOutOfBag(uris) {
    this.#takeOut(uris);
  }

  #takeOut(uris) {
    const removed = uris.filter((uri) => this.bag.delete(uri));
    if (removed.length === 0) return;
    this.#saveBag([], removed);
    this.#queueStale = true;
    this.#emit('bag');
  }

  #saveBag(add, remove) {
    this.#bagVersion += 1;
    this.outbox.post(BAG_CHANGE, {add, remove});
  }
}

// The scan's label, unless it is only the default and the item lies in a top folder of its own.
function labelFor(scanned, folder) {
  const top = folder.split('/')[0];
  if (scanned !== 'Camera/' || top === '') return scanned;
  return KNOWN_FOLDERS.get(top.toLowerCase()) ?? `${top}/`;
}

function byTaken(a, b) {
  return (a.taken || 0) - (b.taken || 0);
}

// After every item of the same date or earlier, as the stable sort of a scan would put it.
function insertSorted(items, item) {
  let low = 0;
  let high = items.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (byTaken(items[middle], item) <= 0)
      low = middle + 1;
    else
      high = middle;
  }
  items.splice(low, 0, item);
}

export function kindOf(item) {
  return item.type === 'video' ? 'video' : 'image';
}

function normalizeSettings(stored) {
  const settings = {...DEFAULT_SETTINGS};
  if (stored && typeof stored === 'object') {
    if (Array.isArray(stored.excludedLabels))
      settings.excludedLabels = stored.excludedLabels.filter((l) => typeof l === 'string');
    if (typeof stored.videos === 'boolean') settings.videos = stored.videos;
    if (typeof stored.photos === 'boolean') settings.photos = stored.photos;
    if (ORDERS.some(({order}) => order === stored.order)) settings.order = stored.order;
  }
  return settings;
}

function readHistory() {
  const valid = (step) => step && STEP_ACTIONS.has(step.action) &&
      (step.action === 'bag' ? Array.isArray(step.uris) : typeof step.uri === 'string');
  try {
    const stored = JSON.parse(window.localStorage?.getItem(HISTORY_KEY) || '{}');
    const steps = (list) => (Array.isArray(list) ? list.filter(valid).slice(-HISTORY_LIMIT) : []);
    return {undo: steps(stored.undo), redo: steps(stored.redo)};
  } catch {
    return {undo: [], redo: []};
  }
}
